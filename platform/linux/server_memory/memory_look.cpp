#include "memory_look.hpp"

#include <algorithm>
#include <unistd.h>

#include "debug_reason.hpp"
#include "memory_holders.hpp"

namespace tarnlow::os::memory {

namespace {

// The processes to look at: every one, or those asked about and their parents.
std::vector<pid_t> processesToLook(ProcessFacts& facts, const std::vector<pid_t>* only) {
    std::vector<pid_t> pids;
    if (only) {
        for (pid_t pid : *only) {
            pids.push_back(pid);
            if (auto parent = facts.parentPid(pid)) pids.push_back(*parent);
        }
    } else if (auto every = facts.processes()) {
        pids = std::move(*every);
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

// One look at every process (or a few), as it goes.
struct Looking {
    ProcessFacts& facts;
    const ServerMemory& memory;
    const std::vector<MemoryFile>& daemonFiles; // sorted
    const EarlierLook* earlier;                 // to take from, when it may be
    bool keep;                                  // whether what it finds is kept for the next
    EarlierLook found;                          // what this look found, to keep
};

// What pid holds of the memory, as earlier found when it has not run since,
// else read (its CPU time first): nothing when it cannot be read.
std::optional<EarlierLook::Process> heldBy(Looking& looking, pid_t pid) {
    const auto cpuTime = looking.facts.cpuTime(pid);
    std::optional<EarlierLook::Process> held;
    if (looking.earlier && cpuTime) {
        const auto was = looking.earlier->processes.find(pid);
        if (was != looking.earlier->processes.end() && was->second.cpuTime == cpuTime) held = was->second;
    }
    if (!held) {
        auto read = looking.facts.heldMemory(pid, looking.memory.names, &looking.daemonFiles);
        if (!read) return std::nullopt;
        held = EarlierLook::Process{cpuTime, std::move(read->files)};
    }
    if (looking.keep) looking.found.processes.emplace(pid, *held);
    return held;
}

// The places among the daemon's files of those of held that are the daemon's.
std::vector<std::size_t> placesOf(const std::vector<MemoryFile>& held, const std::vector<MemoryFile>& daemonFiles) {
    std::vector<std::size_t> places;
    for (const auto& file : held) {
        const auto at = std::lower_bound(daemonFiles.begin(), daemonFiles.end(), file);
        if (at != daemonFiles.end() && *at == file)
            places.push_back(static_cast<std::size_t>(at - daemonFiles.begin()));
    }
    return places;
}

// Adds pid to holders when it holds some of the daemon's memory; false when
// the socket table cannot be read.
bool addHolder(Looking& looking, pid_t pid, std::vector<MemoryHolder>& holders) {
    const auto held = heldBy(looking, pid);
    if (!held) return true; // ended, or keeps its files from us
    MemoryHolder holder{pid, placesOf(held->held, looking.daemonFiles), false};
    if (holder.held.empty()) return true;
    // Its descriptors and the daemon's were read in this look: only the
    // socket table can be missing.
    const auto connections = looking.facts.connectionsBetween(pid, looking.memory.processes.front());
    if (!connections) {
        debugReason("the kernel's table of Unix sockets cannot be read (sock_diag)");
        return false;
    }
    holder.connected = *connections > 0;
    holders.push_back(std::move(holder));
    return true;
}

// Whether pid, connected, accounts for whatever it holds: everywhere a
// connection does, and where the server says its clients own an object
// where buffers flow (memory_holders).
bool accountsWhenConnected(const ServerMemory& memory, pid_t pid) {
    if (!memory.graph) return true;
    const auto account = memory.graph->find(pid);
    return account != memory.graph->end() && account->second.carrying;
}

} // namespace

std::optional<MemoryLook> lookAtMemory(ProcessFacts& facts, const ServerMemory& memory, const std::vector<pid_t>* only,
                                       EarlierLook* earlier) {
    if (memory.processes.empty()) return std::nullopt;
    const pid_t daemonPid = memory.processes.front();
    auto daemon = facts.heldMemory(daemonPid, memory.names);
    if (!daemon) {
        debugReason("the sound server's shared memory cannot be read (/proc/PID/fd and maps of its daemon)");
        return std::nullopt;
    }
    const bool reusable = earlier && std::includes(earlier->daemonFiles.begin(), earlier->daemonFiles.end(),
                                                   daemon->files.begin(), daemon->files.end());
    Looking looking{facts, memory, daemon->files, reusable ? earlier : nullptr, earlier != nullptr, {}};
    const pid_t self = getpid();
    std::vector<MemoryHolder> holders;
    std::vector<pid_t> unread; // accounted for when connected: what they hold is read only when a child asks
    for (pid_t pid : processesToLook(facts, only)) {
        if (pid == self || std::count(memory.processes.begin(), memory.processes.end(), pid)) continue;
        if (accountsWhenConnected(memory, pid)) {
            const auto connections = facts.connectionsBetween(pid, daemonPid);
            if (connections && *connections > 0) {
                holders.push_back({pid, {}, true});
                unread.push_back(pid);
                continue;
            }
        }
        if (!addHolder(looking, pid, holders)) return std::nullopt;
    }
    // A child that does not account for itself may be accounted for by its
    // parent, by what the parent holds.
    std::vector<pid_t> parents;
    for (const auto& holder : holders)
        if (!accountsForItself(holder, memory.graph))
            if (auto parent = facts.parentPid(holder.pid);
                parent && std::binary_search(unread.begin(), unread.end(), *parent))
                parents.push_back(*parent);
    for (auto& holder : holders)
        if (std::count(parents.begin(), parents.end(), holder.pid))
            if (auto held = heldBy(looking, holder.pid)) holder.held = placesOf(held->held, daemon->files);
    if (earlier) {
        looking.found.daemonFiles = daemon->files;
        *earlier = std::move(looking.found);
    }
    MemoryLook look{std::move(daemon->memfds), {}};
    look.unaccounted = unaccountedHolders(holders, memory.graph, [&](pid_t pid) { return facts.parentPid(pid); });
    return look;
}

} // namespace tarnlow::os::memory
