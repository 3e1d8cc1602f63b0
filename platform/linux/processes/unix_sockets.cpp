/*
 * Tells who is at the ends of unix sockets by joining two sources: the socket inodes among a
 * process's descriptors in /proc, and the kernel's sock_diag dump, which gives a socket's peer,
 * state and file. The inode number is the key to both. Queries that need the dump take a fresh
 * one, after reading the descriptors they start from, so sockets can come and go between the two
 * reads. The counting queries give nothing when either source cannot be read, which callers must
 * keep apart from a count of 0.
 */
#include "unix_sockets.hpp"

#include <algorithm>
#include <array>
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

#include "process_descriptors.hpp"

namespace tarnlow::os {

namespace {

constexpr std::string_view kSocketPrefix = "socket:[";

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
bool cameThrough(const std::unordered_map<ino_t, UnixSocket>& sockets, ino_t socket, SocketFile file) {
    // Goes by way of the peer because the file is recorded at the accepted end, not at the
    // connecting one. A peer of 0 stands for no other end.
    auto found = sockets.find(socket);
    if (found == sockets.end() || found->second.peer == 0) return false;
    auto peer = sockets.find(found->second.peer);
    return peer != sockets.end() && peer->second.accepted && fileOf(peer->second) == file;
}

bool holds(pid_t pid, ino_t socket) {
    // A process whose descriptors cannot be read counts as not holding the socket.
    auto sockets = socketsOf(pid);
    return sockets && std::find(sockets->begin(), sockets->end(), socket) != sockets->end();
}

} // namespace

std::optional<ino_t> socketInodeOf(std::string_view link) {
    if (!link.starts_with(kSocketPrefix) || !link.ends_with(']')) return std::nullopt;
    // For "socket:[12345]", 14 characters less the prefix's 8 and the closing bracket leave the 5
    // digits.
    return parseDecimal<ino_t>(link.substr(kSocketPrefix.size(), link.size() - kSocketPrefix.size() - 1));
}

std::optional<std::vector<ino_t>> socketsOf(pid_t pid) {
    std::vector<ino_t> sockets;
    const bool read = forEachDescriptor("/proc", pid, [&](std::string_view link) {
        if (auto inode = socketInodeOf(link)) sockets.push_back(*inode);
        return true;
    });
    if (!read) return std::nullopt;
    return sockets;
}

// Dumps the unix sockets of this network namespace, keyed by inode. The map is returned only once
// NLMSG_DONE arrives; a receive that fails or an error message gives nothing, so a partial dump is
// not mistaken for a whole one.
std::optional<std::unordered_map<ino_t, UnixSocket>> unixSockets() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_UNIX;
    // Every state bit is set, so listening and unconnected sockets are reported along with
    // connected ones.
    message.request.udiag_states = ~0u;
    message.request.udiag_show = UDIAG_SHOW_PEER | UDIAG_SHOW_NAME | UDIAG_SHOW_VFS;
    if (send(fd, &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) {
        close(fd);
        return std::nullopt;
    }
    std::unordered_map<ino_t, UnixSocket> sockets;
    // Headers are read in place from these bytes, hence the alignment.
    alignas(nlmsghdr) std::array<char, 32768> buffer;
    for (;;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        // One datagram can carry several messages and a dump can take several datagrams, so both
        // loops go on until a message ends them.
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, static_cast<unsigned>(n));
             header = NLMSG_NEXT(header, n)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                close(fd);
                return sockets;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                close(fd);
                return std::nullopt;
            }
            auto* diag = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
            UnixSocket& entry = sockets[diag->udiag_ino];
            entry.listening = diag->udiag_state == kListen;
            bool named = false;
            // Signed, since RTA_NEXT takes off lengths rounded up to the alignment and can bring
            // it below zero, which RTA_OK then refuses.
            int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
            for (auto* attribute = reinterpret_cast<rtattr*>(diag + 1); RTA_OK(attribute, left);
                 attribute = RTA_NEXT(attribute, left)) {
                // The payload's size is checked before each copy, so a short attribute is passed
                // over rather than read beyond its end.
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
            // An accepted socket carries the name (and file) its listener was
            // bound to; the connecting end has none.
            entry.accepted = named && diag->udiag_state == kConnected;
        }
    }
    close(fd);
    return std::nullopt;
}

std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peerPid) {
    auto mine = socketsOf(pid);
    auto theirs = socketsOf(peerPid);
    if (!mine || !theirs) return std::nullopt;
    auto sockets = unixSockets();
    if (!sockets) return std::nullopt;
    // Sorted for the binary search, which runs once for each connected socket of pid.
    std::sort(theirs->begin(), theirs->end());
    std::size_t count = 0;
    // If pid holds 10, 11 and 12 with peers 20, none and 99, and peerPid holds 20 and 21, only
    // socket 10 counts and the result is 1.
    for (ino_t socket : *mine) {
        auto found = sockets->find(socket);
        if (found != sockets->end() && found->second.peer != 0 &&
            std::binary_search(theirs->begin(), theirs->end(), found->second.peer))
            ++count;
    }
    return count;
}

std::optional<ino_t> listenerAt(const std::string& path) {
    auto file = socketFileAt(path);
    if (!file) return std::nullopt;
    auto sockets = unixSockets();
    if (!sockets) return std::nullopt;
    for (const auto& [inode, socket] : *sockets)
        if (socket.listening && fileOf(socket) == *file) return inode;
    return std::nullopt;
}

std::optional<SocketFile> socketFileAt(const std::string& path) {
    struct stat file {};
    if (stat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return std::nullopt;
    return SocketFile{file.st_ino, file.st_dev};
}

std::optional<SocketFile> serverFileOf(int fd) {
    // fd has to be the connecting end: its peer is then the accepted socket, which carries the
    // file. The peer comes from one dump and its file from a second, so a connection closed in
    // between gives nothing.
    auto peer = peerOf(fd);
    if (!peer) return std::nullopt;
    auto sockets = unixSockets();
    if (!sockets) return std::nullopt;
    auto found = sockets->find(*peer);
    if (found == sockets->end() || !found->second.accepted) return std::nullopt;
    return fileOf(found->second);
}

std::optional<std::size_t> connectionsThrough(pid_t pid, SocketFile file) {
    auto mine = socketsOf(pid);
    if (!mine) return std::nullopt;
    auto sockets = unixSockets();
    if (!sockets) return std::nullopt;
    return static_cast<std::size_t>(
        std::count_if(mine->begin(), mine->end(), [&](ino_t socket) { return cameThrough(*sockets, socket, file); }));
}

std::optional<ino_t> peerOf(int fd) {
    struct stat own {};
    // For a socket, fstat gives the same inode number that sock_diag reports, which lets it serve
    // as the key into the dump.
    if (fstat(fd, &own) != 0 || !S_ISSOCK(own.st_mode)) return std::nullopt;
    auto sockets = unixSockets();
    if (!sockets) return std::nullopt;
    auto found = sockets->find(own.st_ino);
    if (found == sockets->end() || found->second.peer == 0) return std::nullopt;
    return found->second.peer;
}

std::optional<pid_t> holderAmong(ino_t socket, const std::vector<pid_t>& candidates) {
    // Several processes can hold one socket, after a fork for instance; the order of candidates
    // then decides which is named.
    for (pid_t pid : candidates)
        if (holds(pid, socket)) return pid;
    return std::nullopt;
}

std::optional<pid_t> holderOf(ino_t socket, const std::vector<pid_t>& candidates) {
    // The likely holders come first, as the walk below may read the descriptors of every process
    // it can list. That walk skips the candidates already tried and stops at the first holder by
    // returning false.
    if (auto holder = holderAmong(socket, candidates)) return holder;
    std::optional<pid_t> holder;
    forEachProcess("/proc", [&](pid_t pid) {
        if (std::find(candidates.begin(), candidates.end(), pid) != candidates.end() || !holds(pid, socket))
            return true;
        holder = pid;
        return false;
    });
    return holder;
}

std::optional<std::size_t> acceptedConnections(pid_t pid) {
    auto mine = socketsOf(pid);
    if (!mine) return std::nullopt;
    auto sockets = unixSockets();
    if (!sockets) return std::nullopt;
    std::size_t count = 0;
    for (ino_t socket : *mine) {
        auto found = sockets->find(socket);
        // A socket the dump does not list counts too, such as one of another family or one closed
        // since. With one accepted, one connecting and one unlisted socket the result is 2.
        if (found == sockets->end() || found->second.accepted) ++count;
    }
    return count;
}

} // namespace tarnlow::os
