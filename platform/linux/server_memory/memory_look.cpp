/*
 * Reads the daemon's memory first, then keeps each other process whose held inodes overlap it.
 * Those candidates are matched to the daemon through the socket table, and unaccountedHolders
 * gives the verdict. An empty optional means the look could not be made, which differs from a look
 * that found nobody.
 */
#include "memory_look.hpp"

#include <algorithm>
#include <iterator>
#include <unistd.h>

#include "debug_reason.hpp"
#include "memory_holders.hpp"
#include "process_descriptors.hpp"
#include "procfs.hpp"
#include "shared_memory.hpp"
#include "unix_sockets.hpp"

namespace tarnlow::os::memory {

namespace {

// Keeps a holder's sockets beside it until the socket table is read, which happens only if there
// are candidates.
struct Candidate {
    MemoryHolder holder;
    std::vector<ino_t> sockets;
};

// The processes to look at: every one, or those asked about and their parents.
std::vector<pid_t> processesToLook(const std::vector<pid_t>* only, const std::filesystem::path& procRoot) {
    std::vector<pid_t> pids;
    if (only) {
        for (pid_t pid : *only) {
            pids.push_back(pid);
            // A child can be excused only by a parent that is itself among the holders, so the
            // parent must be looked at too.
            if (auto parent = parentPidOf(pid)) pids.push_back(*parent);
        }
    } else {
        forEachProcess(procRoot, [&](pid_t pid) {
            pids.push_back(pid);
            return true;
        });
    }
    std::sort(pids.begin(), pids.end());
    // Two pids with the same parent add it twice; each process should be read and judged once.
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

// Whether one of sockets has its other end among the daemon's.
bool connectedTo(const std::vector<ino_t>& sockets, const std::vector<ino_t>& daemonSockets,
                 const std::unordered_map<ino_t, UnixSocket>& table) {
    return std::any_of(sockets.begin(), sockets.end(), [&](ino_t socket) {
        auto found = table.find(socket);
        // A peer of 0 counts as no other end and never matches.
        return found != table.end() && found->second.peer != 0 &&
               std::binary_search(daemonSockets.begin(), daemonSockets.end(), found->second.peer);
    });
}

} // namespace

std::optional<MemoryLook> lookAtMemory(const ServerMemory& memory, const std::vector<pid_t>* only,
                                       const std::filesystem::path& procRoot) {
    // The first process is taken as the daemon, so the list must not be empty.
    if (memory.processes.empty()) return std::nullopt;
    auto daemon = heldMemory(procRoot, memory.processes.front(), memory.names);
    if (!daemon) {
        debugReason("the sound server's shared memory cannot be read (/proc/PID/fd and maps of its daemon)");
        return std::nullopt;
    }
    // connectedTo searches this list by bisection, which needs it sorted.
    std::sort(daemon->sockets.begin(), daemon->sockets.end());
    const pid_t self = getpid();
    std::vector<Candidate> candidates;
    for (pid_t pid : processesToLook(only, procRoot)) {
        if (pid == self || std::count(memory.processes.begin(), memory.processes.end(), pid)) continue;
        auto held = heldMemory(procRoot, pid, memory.names);
        if (!held) continue; // ended, or keeps its files from us
        Candidate candidate{{pid, {}, false}, std::move(held->sockets)};
        // Both inode lists must be in ascending order here. The result keeps that order, which the
        // parent check in unaccountedHolders relies on.
        std::set_intersection(held->inodes.begin(), held->inodes.end(), daemon->inodes.begin(), daemon->inodes.end(),
                              std::back_inserter(candidate.holder.held));
        if (!candidate.holder.held.empty()) candidates.push_back(std::move(candidate));
    }
    // Only memfds is moved out; the daemon's sockets are still needed below.
    MemoryLook look{std::move(daemon->memfds), {}};
    if (candidates.empty()) return look;
    const auto table = unixSockets();
    if (!table) {
        debugReason("the kernel's table of Unix sockets cannot be read (sock_diag)");
        // Going on without the table would leave every holder unconnected, and all of them would
        // be reported.
        return std::nullopt;
    }
    std::vector<MemoryHolder> holders;
    for (auto& candidate : candidates) {
        candidate.holder.connected = connectedTo(candidate.sockets, daemon->sockets, *table);
        holders.push_back(std::move(candidate.holder));
    }
    look.unaccounted = unaccountedHolders(holders, memory.nodes, [](pid_t pid) { return parentPidOf(pid); });
    return look;
}

} // namespace tarnlow::os::memory
