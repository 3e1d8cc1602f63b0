#pragma once

// Which processes are connected to which, over Unix sockets: the kernel's
// account, for checking what a client or a server says about itself.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tarnlow::os {

// A socket file that a server listens on, by the file's identity: what an
// accepted connection carries of the listener it came through, in whatever
// mount namespace its path was opened.
struct SocketFile {
    ino_t inode = 0;
    dev_t device = 0;
    friend bool operator==(const SocketFile&, const SocketFile&) = default;
};

// The socket a descriptor's link names ("socket:[inode]"); nothing for any other file.
std::optional<ino_t> socketInodeOf(std::string_view link);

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

// The socket file at path, as this process sees it.
std::optional<SocketFile> socketFileAt(const std::string& path);
// The socket file that the connected socket descriptor fd, of this process,
// came through: the one its other end was accepted on. Read from the kernel's
// table of this network namespace, where the accepted end is listed with the
// connecting one even when the server's process lies outside this process's
// namespaces.
std::optional<SocketFile> serverFileOf(int fd);
// How many of pid's sockets came through file.
std::optional<std::size_t> connectionsThrough(pid_t pid, SocketFile file);

// The process holding socket among the candidates.
std::optional<pid_t> holderAmong(ino_t socket, const std::vector<pid_t>& candidates);
// The same, else any process this one may look into.
std::optional<pid_t> holderOf(ino_t socket, const std::vector<pid_t>& candidates);

// How many connections pid has accepted and still holds: its Unix sockets that
// carry a listener's name, and any socket of another kind (a network client).
std::optional<std::size_t> acceptedConnections(pid_t pid);

} // namespace tarnlow::os
