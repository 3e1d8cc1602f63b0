#pragma once

// Pulse clients' claims judged while their connections are open: as each
// client appears or changes, when its process can still be checked. What a
// server keeps of these verdicts names a client that has gone by the time the
// tool reads (one that records for a moment and leaves).

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "claim_check.hpp"
#include "process_facts.hpp"

namespace tarnlow::os {

// A client connected now and what it says it is.
struct OpenClaim {
    std::uint64_t client = 0;
    pid_t pid = 0;
    std::string binary;
};

// The verdict on each claim of pid among the clients connected now (claims),
// each judged with all of them as its claimants: whenever a client claiming
// pid appears or changes, every claim of pid is judged again, so that a claim
// judged before another claimant was known is judged again with it.
std::vector<std::pair<std::uint64_t, ClaimVerdict>>
judgeOpenClaims(ProcessFacts& facts, pid_t pid, const std::vector<OpenClaim>& claims, pid_t pulseServer);

// What a server keeps of a client's claim while it is connected: the last
// verdict given (a check that could not be made gives none). A claim judged
// again as its fellow claimants come and go stands as last judged; once the
// client has gone, as it stood when it left.
struct KeptClaim {
    std::optional<bool> held;
    void judged(ClaimVerdict verdict) {
        if (verdict != ClaimVerdict::Unknown) held = verdict == ClaimVerdict::Holds;
    }
    bool heldWhileOpen() const { return held.value_or(false); }
};

} // namespace tarnlow::os
