#pragma once

// The shared memory a process holds, as /proc shows it: memory files (memfds,
// files in /dev/shm) open among its descriptors or mapped into it, known by
// their file's identity. A process can read a memfd it holds open without
// mapping it, and keep a mapping after closing the descriptor: both count.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "proc_table.hpp"

namespace tarnlow::os {

// How /proc names a kind of shared memory: the start of a descriptor's link or
// a mapping's path ("/memfd:pipewire-memfd", "/dev/shm/pulse-shm-").
using MemoryNames = std::vector<std::string>;

// A memory file, by its identity.
struct MemoryFile {
    dev_t device = 0;
    ino_t inode = 0;
    friend auto operator<=>(const MemoryFile&, const MemoryFile&) = default;
};

struct HeldMemory {
    std::vector<MemoryFile> files;                  // sorted, each once
    std::vector<std::pair<int, MemoryFile>> memfds; // the descriptors among them that are memfds (number, file)
};

// What pid holds of the memory names name; nothing when its descriptors or
// mappings cannot be read (it has ended, or keeps them from us: another
// user's process, or one that made itself non-dumpable). With among, only
// the files among those are looked for in its mappings, which may then be
// read without their paths (far cheaper: the kernel writes no path), and
// found under any name.
std::optional<HeldMemory> heldMemory(ProcTable& table, pid_t pid, const MemoryNames& names,
                                     const std::vector<MemoryFile>* among = nullptr);

// Adds to files those of the lines of maps (text of /proc/PID/maps, whole
// lines) whose path starts with one of names.
void addMappedFiles(std::string_view maps, const MemoryNames& names, std::vector<MemoryFile>& files);

} // namespace tarnlow::os
