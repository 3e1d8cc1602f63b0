#include "sandbox_claims.hpp"

#include <algorithm>

#include "procfs.hpp"

namespace tarnlow::os {

namespace {

// A process of a sandbox that is the pid claimed there.
struct Candidate {
    pid_t pid = 0;
    std::string executable;
    std::size_t connections = 0;
    std::string appId;
};

std::vector<Candidate> candidatesFor(ProcessFacts& facts, pid_t inner, pid_t pulseServer, bool& complete) {
    std::vector<Candidate> candidates;
    for (pid_t pid : facts.processesWithInnerPid(inner)) {
        if (!facts.alive(pid)) continue;
        auto executable = facts.executableName(pid);
        auto connections = facts.connectionsBetween(pid, pulseServer);
        if (!executable || !connections) {
            complete = complete && !facts.alive(pid);
            continue;
        }
        if (*connections == 0) continue;
        candidates.push_back({pid, std::move(*executable), *connections, facts.sandboxAppId(pid)});
    }
    return candidates;
}

// The candidates a claimant stands for, before any count.
std::vector<const Candidate*> chosenBy(const SandboxClaimant& claimant, const std::vector<Candidate>& candidates) {
    std::vector<const Candidate*> running;
    if (claimant.binary.empty()) return running;
    const std::string binary = executableName(claimant.binary);
    for (const auto& candidate : candidates)
        if (candidate.executable == binary) running.push_back(&candidate);
    std::vector<const Candidate*> named;
    if (!claimant.appId.empty())
        for (const auto* candidate : running)
            if (candidate->appId == claimant.appId) named.push_back(candidate);
    return named.size() == 1 ? named : running;
}

bool overlap(const std::vector<const Candidate*>& a, const std::vector<const Candidate*>& b) {
    return std::any_of(a.begin(), a.end(), [&](auto* c) { return std::find(b.begin(), b.end(), c) != b.end(); });
}

} // namespace

SandboxMapping mapSandboxClaims(ProcessFacts& facts, pid_t inner, const std::vector<SandboxClaimant>& claimants,
                                pid_t pulseServer) {
    SandboxMapping mapping;
    const auto candidates = candidatesFor(facts, inner, pulseServer, mapping.complete);
    std::vector<std::vector<const Candidate*>> chosen;
    for (const auto& claimant : claimants) chosen.push_back(chosenBy(claimant, candidates));
    for (std::size_t i = 0; i < claimants.size(); ++i) {
        auto& processes = mapping.processes[claimants[i].client];
        if (chosen[i].empty()) continue;
        std::size_t connections = 0;
        for (const auto* candidate : chosen[i]) connections += candidate->connections;
        const auto sharing =
            std::count_if(chosen.begin(), chosen.end(), [&](auto& other) { return overlap(other, chosen[i]); });
        if (connections < static_cast<std::size_t>(sharing)) continue;
        for (const auto* candidate : chosen[i]) processes.push_back(candidate->pid);
        std::sort(processes.begin(), processes.end());
    }
    return mapping;
}

} // namespace tarnlow::os
