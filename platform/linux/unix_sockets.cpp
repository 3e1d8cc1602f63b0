/*
 * Counts the connections between two processes by joining two kernel views on socket inodes: the
 * descriptor links under /proc, which tell who holds a socket, and a netlink dump, which tells
 * which socket is its peer. Neither is enough alone. A directory that cannot be opened or a dump
 * that does not finish gives nothing, so an unknown count stays distinct from zero.
 */
#include "unix_sockets.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnlow::os {

namespace {

constexpr std::string_view kSocketPrefix = "socket:[";

} // namespace

std::optional<std::vector<ino_t>> socketsOf(pid_t pid) {
    const std::string dirPath = "/proc/" + std::to_string(pid) + "/fd";
    int dirFd = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return std::nullopt;
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        // Only a successful fdopendir takes over the descriptor; from then on closedir closes it.
        close(dirFd);
        return std::nullopt;
    }
    std::vector<ino_t> sockets;
    std::array<char, 64> target;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        ssize_t n = readlinkat(dirFd, entry->d_name, target.data(), target.size());
        // readlinkat adds no terminator and does not report truncation, so a target that fills the
        // buffer may be cut and is dropped.
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) continue;
        std::string_view link(target.data(), static_cast<std::size_t>(n));
        if (!link.starts_with(kSocketPrefix) || !link.ends_with(']')) continue;
        // For "socket:[4711]", 13 characters long, this keeps 13 - 8 - 1 = 4 characters from
        // offset 8: "4711".
        link = link.substr(kSocketPrefix.size(), link.size() - kSocketPrefix.size() - 1);
        ino_t inode = 0;
        if (std::from_chars(link.data(), link.data() + link.size(), inode).ec == std::errc()) sockets.push_back(inode);
    }
    closedir(dir);
    return sockets;
}

std::optional<std::unordered_map<ino_t, ino_t>> unixSocketPeers() {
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
    // Every state bit is set, so no socket is filtered out by its state.
    message.request.udiag_states = ~0u;
    message.request.udiag_show = UDIAG_SHOW_PEER;
    if (send(fd, &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) {
        close(fd);
        return std::nullopt;
    }
    std::unordered_map<ino_t, ino_t> peers;
    alignas(nlmsghdr) std::array<char, 32768> buffer;
    for (;;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        // One datagram can carry many messages, and only NLMSG_DONE ends the dump. Stopping here
        // means it is incomplete, so the partial map is discarded.
        if (n <= 0) break;
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, static_cast<unsigned>(n));
             header = NLMSG_NEXT(header, n)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                close(fd);
                return peers;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                close(fd);
                return std::nullopt;
            }
            auto* diag = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
            int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
            for (auto* attribute = reinterpret_cast<rtattr*>(diag + 1); RTA_OK(attribute, left);
                 attribute = RTA_NEXT(attribute, left)) {
                if (attribute->rta_type != UNIX_DIAG_PEER || RTA_PAYLOAD(attribute) < sizeof(std::uint32_t)) continue;
                std::uint32_t peer = 0;
                std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
                // Inode 0 names no socket; left out, it reads as having no known peer.
                if (peer != 0) peers[diag->udiag_ino] = peer;
            }
        }
    }
    close(fd);
    return std::nullopt;
}

std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peerPid) {
    auto mine = socketsOf(pid);
    auto theirs = socketsOf(peerPid);
    if (!mine || !theirs) return std::nullopt;
    auto peers = unixSocketPeers();
    if (!peers) return std::nullopt;
    // binary_search below needs this order.
    std::sort(theirs->begin(), theirs->end());
    std::size_t count = 0;
    for (ino_t socket : *mine) {
        auto peer = peers->find(socket);
        // If pid holds 10 and 11, with peers 20 and 30, and peerPid holds 20 and 21, only 10
        // counts and the result is 1.
        if (peer != peers->end() && std::binary_search(theirs->begin(), theirs->end(), peer->second)) ++count;
    }
    return count;
}

} // namespace tarnlow::os
