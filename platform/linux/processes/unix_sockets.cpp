#include "unix_sockets.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <tarnlow/decimal.hpp>

#include "procfs.hpp"

namespace tarnlow::os {

namespace {

// Linux's socket states, as sock_diag reports them.
constexpr unsigned char kListen = 10;   // TCP_LISTEN
constexpr unsigned char kConnected = 1; // TCP_ESTABLISHED

// A socket file's identity as sock_diag gives it: the device as the kernel
// keeps it, the major number above 20 bits of minor.
SocketFile fileOf(const UnixSocket& socket) {
    // Repacked with makedev so that it compares equal to the st_dev that stat gives: 0x800003
    // splits into major 8 and minor 3.
    return {socket.fileInode, makedev(socket.fileDevice >> 20, socket.fileDevice & 0xfffff)};
}

// Whether socket's other end was accepted through file.
bool cameThrough(const UnixSockets& sockets, ino_t socket, SocketFile file) {
    auto found = sockets.find(socket);
    if (found == sockets.end() || found->second.peer == 0) return false;
    auto peer = sockets.find(found->second.peer);
    return peer != sockets.end() && peer->second.accepted && fileOf(peer->second) == file;
}

bool holds(ProcTable& table, pid_t pid, ino_t socket) {
    const auto& descriptors = table.descriptors(pid);
    return descriptors && std::find(descriptors->sockets().begin(), descriptors->sockets().end(), socket) !=
                              descriptors->sockets().end();
}

// Adds one socket of the table, from its sock_diag message.
void addSocket(UnixSockets& sockets, nlmsghdr* header) {
    const auto* diag = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    UnixSocket& entry = sockets[diag->udiag_ino];
    entry.listening = diag->udiag_state == kListen;
    bool named = false;
    int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
    for (auto* attribute = reinterpret_cast<const rtattr*>(diag + 1); RTA_OK(attribute, left);
         attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
            std::uint32_t peer = 0;
            std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
            entry.peer = peer;
        } else if (attribute->rta_type == UNIX_DIAG_NAME && RTA_PAYLOAD(attribute) > 0) {
            named = true;
        } else if (attribute->rta_type == UNIX_DIAG_VFS && RTA_PAYLOAD(attribute) >= sizeof(unix_diag_vfs)) {
            unix_diag_vfs vfs{};
            std::memcpy(&vfs, RTA_DATA(attribute), sizeof vfs);
            entry.fileInode = vfs.udiag_vfs_ino;
            entry.fileDevice = vfs.udiag_vfs_dev;
        }
    }
    // An accepted socket carries the name (and file) its listener was bound
    // to; the connecting end has none.
    entry.accepted = named && diag->udiag_state == kConnected;
}

} // namespace

std::optional<std::vector<ino_t>> socketsOf(ProcTable& table, pid_t pid) {
    const auto& descriptors = table.descriptors(pid);
    if (!descriptors) return std::nullopt;
    return descriptors->sockets();
}

std::optional<UnixSockets> unixSockets() {
    const ReadDescriptor diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.fd() < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_show = UDIAG_SHOW_PEER | UDIAG_SHOW_NAME | UDIAG_SHOW_VFS;
    if (send(diag.fd(), &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) return std::nullopt;
    UnixSockets sockets;
    alignas(nlmsghdr) std::array<char, 32768> buffer;
    for (;;) {
        ssize_t n = recv(diag.fd(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // An end without NLMSG_DONE, or an error: the table is not whole.
        if (n <= 0) return std::nullopt;
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, static_cast<unsigned>(n));
             header = NLMSG_NEXT(header, n)) {
            if (header->nlmsg_type == NLMSG_DONE) return sockets;
            if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            addSocket(sockets, header);
        }
    }
}

std::optional<std::size_t> connectionsBetween(ProcTable& table, const UnixSockets& sockets, pid_t pid, pid_t peerPid) {
    auto mine = socketsOf(table, pid);
    auto theirs = socketsOf(table, peerPid);
    if (!mine || !theirs) return std::nullopt;
    std::sort(theirs->begin(), theirs->end());
    std::size_t count = 0;
    for (ino_t socket : *mine) {
        auto found = sockets.find(socket);
        if (found != sockets.end() && found->second.peer != 0 &&
            std::binary_search(theirs->begin(), theirs->end(), found->second.peer))
            ++count;
    }
    return count;
}

std::optional<SocketFile> socketFileAt(const std::string& path) {
    struct stat file {};
    if (stat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return std::nullopt;
    return SocketFile{file.st_ino, file.st_dev};
}

std::optional<ino_t> listenerOf(const UnixSockets& sockets, SocketFile file) {
    for (const auto& [inode, socket] : sockets)
        if (socket.listening && fileOf(socket) == file) return inode;
    return std::nullopt;
}

std::optional<ino_t> peerOf(const UnixSockets& sockets, int fd) {
    struct stat own {};
    if (fstat(fd, &own) != 0 || !S_ISSOCK(own.st_mode)) return std::nullopt;
    auto found = sockets.find(own.st_ino);
    if (found == sockets.end() || found->second.peer == 0) return std::nullopt;
    return found->second.peer;
}

std::optional<SocketFile> serverFileOf(const UnixSockets& sockets, int fd) {
    auto peer = peerOf(sockets, fd);
    if (!peer) return std::nullopt;
    auto found = sockets.find(*peer);
    if (found == sockets.end() || !found->second.accepted) return std::nullopt;
    return fileOf(found->second);
}

std::optional<std::size_t> connectionsThrough(ProcTable& table, const UnixSockets& sockets, pid_t pid,
                                              SocketFile file) {
    auto mine = socketsOf(table, pid);
    if (!mine) return std::nullopt;
    return static_cast<std::size_t>(
        std::count_if(mine->begin(), mine->end(), [&](ino_t socket) { return cameThrough(sockets, socket, file); }));
}

std::optional<pid_t> holderOf(ProcTable& table, ino_t socket, const std::vector<pid_t>& candidates, bool anywhere) {
    for (pid_t pid : candidates)
        if (holds(table, pid, socket)) return pid;
    if (!anywhere || !table.processes()) return std::nullopt;
    for (pid_t pid : *table.processes())
        if (std::find(candidates.begin(), candidates.end(), pid) == candidates.end() && holds(table, pid, socket))
            return pid;
    return std::nullopt;
}

std::optional<std::size_t> acceptedConnections(ProcTable& table, const UnixSockets& sockets, pid_t pid) {
    auto mine = socketsOf(table, pid);
    if (!mine) return std::nullopt;
    std::size_t count = 0;
    for (ino_t socket : *mine) {
        auto found = sockets.find(socket);
        if (found == sockets.end() || found->second.accepted) ++count;
    }
    return count;
}

} // namespace tarnlow::os
