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

} // namespace

std::optional<MemoryLook> lookAtMemory(ProcessFacts& facts, const ServerMemory& memory,
                                       const std::vector<pid_t>* only) {
    if (memory.processes.empty()) return std::nullopt;
    const pid_t daemonPid = memory.processes.front();
    auto daemon = facts.heldMemory(daemonPid, memory.names);
    if (!daemon) {
        debugReason("the sound server's shared memory cannot be read (/proc/PID/fd and maps of its daemon)");
        return std::nullopt;
    }
    const pid_t self = getpid();
    std::vector<MemoryHolder> holders;
    for (pid_t pid : processesToLook(facts, only)) {
        if (pid == self || std::count(memory.processes.begin(), memory.processes.end(), pid)) continue;
        auto held = facts.heldMemory(pid, memory.names, &daemon->files);
        if (!held) continue; // ended, or keeps its files from us
        MemoryHolder holder{pid, {}, false};
        for (const auto& file : held->files) {
            const auto at = std::lower_bound(daemon->files.begin(), daemon->files.end(), file);
            if (at != daemon->files.end() && *at == file)
                holder.held.push_back(static_cast<std::size_t>(at - daemon->files.begin()));
        }
        if (holder.held.empty()) continue;
        // Its descriptors and the daemon's were read in this look: only the
        // socket table can be missing.
        const auto connections = facts.connectionsBetween(pid, daemonPid);
        if (!connections) {
            debugReason("the kernel's table of Unix sockets cannot be read (sock_diag)");
            return std::nullopt;
        }
        holder.connected = *connections > 0;
        holders.push_back(std::move(holder));
    }
    MemoryLook look{std::move(daemon->memfds), {}};
    look.unaccounted = unaccountedHolders(holders, memory.graph, [&](pid_t pid) { return facts.parentPid(pid); });
    return look;
}

} // namespace tarnlow::os::memory
