#pragma once

// One look at who holds the sound server's shared memory: the daemon's
// descriptors and mappings, then every other process's (or a few), each
// holder's connection to the daemon from the kernel's socket table, and the
// rule of memory_holders. The costly part of watching the memory: a
// readlink for every descriptor and a read of every process's mappings.

#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "process_facts.hpp"
#include "sound_server.hpp"

namespace tarnlow::os::memory {

struct MemoryLook {
    std::vector<std::pair<int, MemoryFile>> daemonMemfds; // the daemon's memfd descriptors (number, file)
    std::vector<pid_t> unaccounted;                       // holders nothing accounts for
};

// Looks, by what facts say, at every process, or only at those of only (and
// their parents). Nothing when the daemon's memory cannot be read. This
// process is never one of the holders.
std::optional<MemoryLook> lookAtMemory(ProcessFacts& facts, const ServerMemory& memory,
                                       const std::vector<pid_t>* only = nullptr);

} // namespace tarnlow::os::memory
