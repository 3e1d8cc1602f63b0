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

#include "proc_table.hpp"

namespace tarnlow::os {

// A socket file that a server listens on, by the file's identity: what an
// accepted connection carries of the listener it came through, in whatever
// mount namespace its path was opened.
struct SocketFile {
    ino_t inode = 0;
    dev_t device = 0;
    friend bool operator==(const SocketFile&, const SocketFile&) = default;
};

// Inodes of the sockets among pid's open descriptors; nothing when they cannot be read.
std::optional<std::vector<ino_t>> socketsOf(ProcTable& table, pid_t pid);

// The Unix sockets of this network namespace, by inode.
struct UnixSocket {
    ino_t peer = 0; // the other end of a connected socket
    bool listening = false;
    bool accepted = false; // the server's end of a connection: it has the listener's name
    ino_t fileInode = 0;   // a listener's socket file
    dev_t fileDevice = 0;
};
using UnixSockets = std::unordered_map<ino_t, UnixSocket>;
// The kernel's table (sock_diag), read afresh; nothing when it cannot be read.
std::optional<UnixSockets> unixSockets();

// How many of pid's sockets have their other end held by peerPid.
std::optional<std::size_t> connectionsBetween(ProcTable& table, const UnixSockets& sockets, pid_t pid, pid_t peerPid);

// The socket file at path, as this process sees it.
std::optional<SocketFile> socketFileAt(const std::string& path);
// The socket listening on file.
std::optional<ino_t> listenerOf(const UnixSockets& sockets, SocketFile file);

// The other end of the connected socket descriptor fd, of this process.
std::optional<ino_t> peerOf(const UnixSockets& sockets, int fd);
// The socket file that the connected socket descriptor fd, of this process,
// came through: the one its other end was accepted on. Read from the kernel's
// table of this network namespace, where the accepted end is listed with the
// connecting one even when the server's process lies outside this process's
// namespaces.
std::optional<SocketFile> serverFileOf(const UnixSockets& sockets, int fd);
// How many of pid's sockets came through file.
std::optional<std::size_t> connectionsThrough(ProcTable& table, const UnixSockets& sockets, pid_t pid, SocketFile file);

// The process holding socket: the first of candidates that does, else (when
// anywhere) any process this one may look into.
std::optional<pid_t> holderOf(ProcTable& table, ino_t socket, const std::vector<pid_t>& candidates, bool anywhere);

// How many connections pid has accepted and still holds: its Unix sockets that
// carry a listener's name, and any socket of another kind (a network client).
std::optional<std::size_t> acceptedConnections(ProcTable& table, const UnixSockets& sockets, pid_t pid);

} // namespace tarnlow::os
