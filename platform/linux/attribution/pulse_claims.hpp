#pragma once

// Whether what a pulse client says about its process can be believed.

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture_picture.hpp"
#include "process_facts.hpp"
#include "sandbox_claims.hpp"

namespace tarnlow::os {

// A pulse client's pid is only what it says: it is believed by the rule of
// claim_check.hpp, judged for every client that claims the pid. Verdicts are
// kept while what they rest on stays the same (the pulse server, the clients
// claiming the pid, a live process); a check that could not be made is made
// again next time.
class Claims {
public:
    bool holds(const StreamOwner& owner, const std::vector<PulseClaim>& claims, ProcessFacts& facts);
    // The processes a pulse client's stream is reported under: the claimed
    // one when the claim holds; else, for a client of a pulse server here, the
    // processes of sandboxes that its claim, as a pid in its sandbox, maps to
    // (sandbox_claims.hpp). None: the server answers for it.
    std::vector<pid_t> processesOf(const StreamOwner& owner, const std::vector<PulseClaim>& claims,
                                   ProcessFacts& facts);
    // Whether the client's claim held at some time while it was connected.
    bool heldBefore(std::uint64_t client) const { return believed_.count(client) != 0; }
    // Whether the process it was believed to be, at some time while it was
    // connected, has ended since.
    bool believedEnded(std::uint64_t client, ProcessFacts& facts) const {
        auto found = believed_.find(client);
        return found != believed_.end() && !facts.alive(found->second);
    }
    // Forgets what it knew of clients that have gone and pids nobody claims.
    void keepOnly(const std::vector<PulseClaim>& claims);

private:
    struct Verdict {
        pid_t pulseServer = 0;
        std::optional<SocketFile> via;
        std::vector<std::uint64_t> clients; // every client claiming the pid
        bool holds = false;
    };
    // What the clients claiming a pid were mapped to as sandboxed processes.
    struct Sandboxed {
        pid_t pulseServer = 0;
        std::vector<SandboxClaimant> claimants;
        std::map<std::uint64_t, std::vector<pid_t>> processes;
    };
    std::vector<pid_t> sandboxed(const StreamOwner& owner, const std::vector<PulseClaim>& claims, ProcessFacts& facts);

    std::map<std::pair<pid_t, std::string>, Verdict> verdicts_;
    std::unordered_map<pid_t, Sandboxed> sandboxes_; // by the pid claimed
    std::unordered_map<std::uint64_t, pid_t> believed_;
};

} // namespace tarnlow::os
