/*
 * Decides which processes a pulse client's stream is reported under, and keeps the answers between
 * reads. A claim is first tested as a pid seen from here; when that fails and the pulse server has
 * a process here, the same number is tried as a pid inside a sandbox. Both kinds of answer are
 * stored with the facts they rest on and reused only while those facts compare equal. Either path
 * also records the process a client was believed to be, which outlasts a later failed check until
 * keepOnly drops the client.
 */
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
    // The owner counts even when the list lacks it: with clients 4 and 9 listed for a pid, owner 9
    // gives a count of 2, owner 12 a count of 3.
    if (std::find(clients.begin(), clients.end(), owner.client) == clients.end()) clients.push_back(owner.client);
    // Sorted so that the same clients listed in another order still match the kept verdict.
    std::sort(clients.begin(), clients.end());

    const auto key = std::make_pair(pid, binary);
    bool holds = false;
    if (auto found = verdicts_.find(key); found != verdicts_.end() && found->second.pulseServer == owner.pid &&
                                          found->second.via == owner.via && found->second.clients == clients) {
        holds = found->second.holds;
    } else {
        const auto verdict = owner.via ? judgeClaimThrough(facts, pid, owner.claimedBinary, *owner.via, clients.size())
                                       : judgeClaim(facts, pid, owner.claimedBinary, owner.pid, clients.size());
        if (verdict == ClaimVerdict::Unknown) return false; // no verdict: checked again next time
        holds = verdict == ClaimVerdict::Holds;
        // The list is moved from here, so its size must be taken before this, as the judging above
        // does.
        verdicts_[key] = Verdict{owner.pid, owner.via, std::move(clients), holds};
    }
    if (holds) believed_[owner.client] = pid;
    return holds;
}

std::vector<pid_t> Claims::processesOf(const StreamOwner& owner, const std::vector<PulseClaim>& claims,
                                       ProcessFacts& facts) {
    if (holds(owner, claims, facts)) return {*owner.claimedPid};
    // A server outside this pid namespace (owner.via) has no sandbox below it here.
    if (owner.via || owner.pid <= 0 || !owner.claimedPid || *owner.claimedPid <= 0) return {};
    auto processes = sandboxed(owner, claims, facts);
    // Only the first process is remembered, so believedEnded follows that one even when several
    // are reported.
    if (!processes.empty()) believed_[owner.client] = processes.front();
    return processes;
}

// Looked for again when the clients claiming the pid, or what they say, or
// the pulse server change, or a process found for them has ended.
std::vector<pid_t> Claims::sandboxed(const StreamOwner& owner, const std::vector<PulseClaim>& claims,
                                     ProcessFacts& facts) {
    const pid_t inner = *owner.claimedPid;
    std::vector<SandboxClaimant> claimants;
    // The owner's own entry is skipped because it is added below from the owner itself, and would
    // otherwise stand twice.
    for (const auto& claim : claims)
        if (claim.pid == inner && claim.client != owner.client)
            claimants.push_back({claim.client, claim.binary, claim.appId});
    claimants.push_back({owner.client, owner.claimedBinary, owner.claimedAppId});
    std::sort(claimants.begin(), claimants.end(), [](auto& a, auto& b) { return a.client < b.client; });
    auto found = sandboxes_.find(inner);
    const auto ended = [&](const Sandboxed& kept) {
        for (const auto& [client, processes] : kept.processes)
            if (std::any_of(processes.begin(), processes.end(), [&](pid_t pid) { return !facts.alive(pid); }))
                return true;
        // A client mapped to no process does not count as ended, so an empty answer is kept too
        // until the claimants or the server change.
        return false;
    };
    if (found == sandboxes_.end() || found->second.pulseServer != owner.pid || found->second.claimants != claimants ||
        ended(found->second)) {
        auto mapping = mapSandboxClaims(facts, inner, claimants, owner.pid);
        if (!mapping.complete) {
            // Dropping the entry also removes an older mapping, which could otherwise match again
            // later.
            sandboxes_.erase(inner); // made again next time
            return mapping.processes[owner.client];
        }
        found = sandboxes_.insert_or_assign(inner, Sandboxed{owner.pid, claimants, std::move(mapping.processes)}).first;
    }
    return found->second.processes[owner.client];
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
    std::erase_if(sandboxes_, [&](const auto& entry) { return !pids.count(entry.first); });
}

} // namespace tarnlow::os
