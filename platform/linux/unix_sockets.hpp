#pragma once

// Which processes are connected to which, over Unix sockets: the kernel's
// account, for checking what a client says about itself.

#include <optional>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tarnlow::os {

// Inodes of the sockets among pid's open descriptors; nothing when they cannot be read.
std::optional<std::vector<ino_t>> socketsOf(pid_t pid);

// The peer's inode of every connected Unix socket in this network namespace.
std::optional<std::unordered_map<ino_t, ino_t>> unixSocketPeers();

// How many of pid's sockets have their other end held by peerPid.
std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peerPid);

} // namespace tarnlow::os
