#include "departures.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace tarnlow::os::memory {

namespace {

// A process tree is not deeper or wider than this; a bound keeps a racing
// /proc (or a fork bomb) from holding the loop. Of the processes started
// since, the latest are looked at: the children it forked as it left.
constexpr std::size_t kMostDescendants = 256;
constexpr std::size_t kMostStartedSince = 64;

bool serversOwn(const ServerMemory& memory, pid_t pid) {
    return std::find(memory.processes.begin(), memory.processes.end(), pid) != memory.processes.end();
}

} // namespace

Accounts accountsOf(const CapturePicture& picture, const ServerMemory& memory) {
    std::vector<std::pair<pid_t, pid_t>> connections;
    for (const auto& client : picture.clients) addConnections(client, picture.server, connections);
    return accountsOf(connections, memory);
}

Accounts accountsOf(const std::vector<std::pair<pid_t, pid_t>>& connections, const ServerMemory& memory) {
    Accounts accounts;
    for (const auto& [server, process] : connections)
        if (process > 0 && !serversOwn(memory, process)) ++accounts[process].connections;
    if (memory.graph) {
        for (const auto& [pid, owned] : *memory.graph) {
            if (pid <= 0 || serversOwn(memory, pid)) continue;
            accounts[pid].objects = owned.objects;
            accounts[pid].carrying = owned.carrying;
        }
    }
    return accounts;
}

std::vector<pid_t> departedFrom(const Accounts& before, const Accounts& now) {
    std::vector<pid_t> departed;
    for (const auto& [pid, was] : before) {
        const auto found = now.find(pid);
        const Account is = found == now.end() ? Account{} : found->second;
        if (is.objects < was.objects || (was.carrying && !is.carrying) || is.connections < was.connections)
            departed.push_back(pid);
    }
    return departed;
}

std::vector<pid_t> departureCandidates(ProcessFacts& facts, pid_t departed,
                                       std::optional<std::chrono::nanoseconds> started) {
    std::vector<pid_t> candidates;
    if (departed <= 0) return candidates;
    // Its descendants, read while it lives: its children are its own until it ends.
    std::vector<pid_t> frontier{departed};
    while (!frontier.empty() && candidates.size() < kMostDescendants) {
        const pid_t pid = frontier.back();
        frontier.pop_back();
        if (std::find(candidates.begin(), candidates.end(), pid) != candidates.end()) continue;
        candidates.push_back(pid);
        for (pid_t child : facts.children(pid)) frontier.push_back(child);
    }
    // Read after its children: once it is seen ended, they were handed on.
    if (!facts.alive(departed) && started) {
        std::vector<std::pair<std::chrono::nanoseconds, pid_t>> since;
        for (pid_t pid : facts.processes().value_or(std::vector<pid_t>{}))
            if (const auto start = facts.startTime(pid); start && *start >= *started) since.emplace_back(*start, pid);
        std::sort(since.begin(), since.end(), std::greater<>());
        if (since.size() > kMostStartedSince) since.resize(kMostStartedSince);
        for (const auto& [start, pid] : since)
            if (std::find(candidates.begin(), candidates.end(), pid) == candidates.end()) candidates.push_back(pid);
    }
    std::sort(candidates.begin(), candidates.end());
    return candidates;
}

} // namespace tarnlow::os::memory
