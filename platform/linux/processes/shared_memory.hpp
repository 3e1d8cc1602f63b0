#pragma once

// The shared memory a process holds, as /proc shows it: memory files (memfds,
// files in /dev/shm) open among its descriptors or mapped into it, known by
// their inodes. A process can read a memfd it holds open without mapping it,
// and keep a mapping after closing the descriptor: both count.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tarnlow::os {

// How /proc names a kind of shared memory: the start of a descriptor's link or
// a mapping's path ("/memfd:pipewire-memfd", "/dev/shm/pulse-shm-").
using MemoryNames = std::vector<std::string>;

struct HeldMemory {
    std::vector<ino_t> inodes;                 // sorted, each once
    std::vector<std::pair<int, ino_t>> memfds; // the descriptors among them that are memfds (number, inode)
    std::vector<ino_t> sockets;                // every socket it holds
};

// What pid holds of the memory names name; nothing when its descriptors or
// mappings cannot be read (it has ended, or keeps them from us: another
// user's process, or one that made itself non-dumpable).
std::optional<HeldMemory> heldMemory(const std::filesystem::path& procRoot, pid_t pid, const MemoryNames& names);

// Adds to inodes those of the lines of maps (text of /proc/PID/maps, whole
// lines) whose path starts with one of names.
void addMappedInodes(std::string_view maps, const MemoryNames& names, std::vector<ino_t>& inodes);

} // namespace tarnlow::os
