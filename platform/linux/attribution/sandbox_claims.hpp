#pragma once

// Pulse clients that run in sandboxes of their own (Flatpak apps), seen from
// outside: what such a client claims as its pid is its pid in its sandbox's
// pid namespace (2 for the first process of every Flatpak app), which names
// another process here, or none. The claim is mapped to the processes it can
// stand for by the rule of claim_check.hpp, with the sandbox's pid for the
// pid: never by the number alone.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "process_facts.hpp"

namespace tarnlow::os {

// A pulse client claiming a pid.
struct SandboxClaimant {
    std::uint64_t client = 0;
    std::string binary; // what it says it runs
    std::string appId;  // what it says its sandbox's app id is (empty: nothing)

    friend bool operator==(const SandboxClaimant&, const SandboxClaimant&) = default;
};

struct SandboxMapping {
    // By client, the processes it stands for; none: no process holds.
    std::map<std::uint64_t, std::vector<pid_t>> processes;
    // Whether every fact it rests on could be read: else it is made again.
    bool complete = true;
};

// The processes that each of the clients claiming inner stands for: those that
// are inner in a pid namespace nested below this one, run the binary the
// client names and hold a connection to the pulse server. Of those, the one
// whose own /.flatpak-info names the app id the client states, when exactly
// one does; else all of them (one program in two sandboxes, each its first
// process, cannot be told apart: both are named, rather than one hidden).
// They must hold together a connection for every client whose processes
// overlap theirs: a client cannot pass for a sandboxed process (to be hidden
// with it) unless that process lets it.
SandboxMapping mapSandboxClaims(ProcessFacts& facts, pid_t inner, const std::vector<SandboxClaimant>& claimants,
                                pid_t pulseServer);

} // namespace tarnlow::os
