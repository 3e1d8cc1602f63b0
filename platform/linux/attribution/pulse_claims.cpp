#include "pulse_claims.hpp"

#include <algorithm>
#include <unordered_set>

#include "claim_check.hpp"
#include "procfs.hpp"

namespace tarnlow::os {

bool Claims::holds(const StreamOwner& owner, const std::vector<PulseClaim>& claims, ProcessFacts& facts) {
    if (!owner.claimedPid || *owner.claimedPid <= 0 || owner.claimedBinary.empty()) return false;
    const pid_t pid = *owner.claimedPid;
    if (!facts.alive(pid)) return false; // a kept verdict is about a process that lives
    const std::string binary = executableName(owner.claimedBinary);
    std::vector<std::uint64_t> clients;
    for (const auto& claim : claims)
        if (claim.pid == pid) clients.push_back(claim.client);
    if (std::find(clients.begin(), clients.end(), owner.client) == clients.end()) clients.push_back(owner.client);
    std::sort(clients.begin(), clients.end());

    const auto key = std::make_pair(pid, binary);
    bool holds = false;
    if (auto found = verdicts_.find(key);
        found != verdicts_.end() && found->second.pulseServer == owner.pid && found->second.clients == clients) {
        holds = found->second.holds;
    } else {
        const auto verdict = judgeClaim(facts, pid, owner.claimedBinary, owner.pid, clients.size());
        if (verdict == ClaimVerdict::Unknown) return false; // no verdict: checked again next time
        holds = verdict == ClaimVerdict::Holds;
        verdicts_[key] = Verdict{owner.pid, std::move(clients), holds};
    }
    if (holds) believed_[owner.client] = pid;
    return holds;
}

void Claims::keepOnly(const std::vector<PulseClaim>& claims) {
    std::unordered_set<std::uint64_t> clients;
    std::unordered_set<pid_t> pids;
    for (const auto& claim : claims) {
        clients.insert(claim.client);
        pids.insert(claim.pid);
    }
    std::erase_if(believed_, [&](const auto& entry) { return !clients.count(entry.first); });
    std::erase_if(verdicts_, [&](const auto& entry) { return !pids.count(entry.first.first); });
}

} // namespace tarnlow::os
