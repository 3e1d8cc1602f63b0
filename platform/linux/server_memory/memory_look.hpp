#pragma once

// One look at who holds the sound server's shared memory: the daemon's
// descriptors and mappings, then every other process's (or a few), each
// holder's connection to the daemon from the kernel's socket table, and the
// rule of memory_holders. The costly part of watching the memory: a
// readlink for every descriptor and a read of every process's mappings.

#include <chrono>
#include <optional>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "process_facts.hpp"
#include "sound_server.hpp"

namespace tarnlow::os::memory {

struct MemoryLook {
    std::vector<std::pair<int, MemoryFile>> daemonMemfds; // the daemon's memfd descriptors (number, file)
    std::vector<pid_t> unaccounted;                       // holders nothing accounts for
};

// What a look at every process found in each process it could read, kept for
// the next such look: a process whose CPU time has not moved since has run no
// code, so has opened, been handed and mapped nothing, and holds what it held
// (a pid taken by a new process shows another time: to the nanosecond, no
// two processes' are alike). Only while the daemon has gained no memory:
// mappings are looked for among the daemon's files.
struct EarlierLook {
    struct Process {
        std::optional<std::chrono::nanoseconds> cpuTime; // unknown: read again next time
        std::vector<MemoryFile> held;                    // of the memory, sorted
    };
    std::vector<MemoryFile> daemonFiles; // sorted
    std::unordered_map<pid_t, Process> processes;
};

// Looks, by what facts say, at every process, or only at those of only (and
// their parents). Nothing when the daemon's memory cannot be read. This
// process is never one of the holders. With earlier (a look at every
// process), what the last one found is taken for the processes that have not
// run since, and what this one finds is kept there.
std::optional<MemoryLook> lookAtMemory(ProcessFacts& facts, const ServerMemory& memory,
                                       const std::vector<pid_t>* only = nullptr, EarlierLook* earlier = nullptr);

} // namespace tarnlow::os::memory
