#pragma once

// Which processes are connected to which, over Unix sockets: the kernel's
// account, for checking what a client or a server says about itself.

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tarnlow::os {

// Inodes of the sockets among pid's open descriptors; nothing when they cannot be read.
std::optional<std::vector<ino_t>> socketsOf(pid_t pid);

// The Unix sockets of this network namespace, by inode.
struct UnixSocket {
    ino_t peer = 0; // the other end of a connected socket
    bool listening = false;
    bool accepted = false; // the server's end of a connection: it has the listener's name
    ino_t fileInode = 0;   // a listener's socket file
    dev_t fileDevice = 0;
};
std::optional<std::unordered_map<ino_t, UnixSocket>> unixSockets();

// How many of pid's sockets have their other end held by peerPid.
std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peerPid);

// The socket listening on the socket file at path.
std::optional<ino_t> listenerAt(const std::string& path);

// The other end of the connected socket descriptor fd, of this process.
std::optional<ino_t> peerOf(int fd);

// The process holding socket among the candidates.
std::optional<pid_t> holderAmong(ino_t socket, const std::vector<pid_t>& candidates);
// The same, else any process this one may look into.
std::optional<pid_t> holderOf(ino_t socket, const std::vector<pid_t>& candidates);

// How many connections pid has accepted and still holds: its Unix sockets that
// carry a listener's name, and any socket of another kind (a network client).
std::optional<std::size_t> acceptedConnections(pid_t pid);

} // namespace tarnlow::os
