#include "connection_holders.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

#include "process_descriptors.hpp"
#include "unix_sockets.hpp"

namespace tarnlow::os {

namespace {

// Each connection server has accepted: a closed client end is gone from the
// table, and the server's end names no peer then.
std::optional<std::vector<AcceptedConnection>> acceptedIn(pid_t server,
                                                          const std::unordered_map<ino_t, UnixSocket>& sockets) {
    std::vector<AcceptedConnection> accepted;
    const bool read = forEachNumberedDescriptor("/proc", server, [&](int number, std::string_view link) {
        const auto socket = socketInodeOf(link);
        const auto found = socket ? sockets.find(*socket) : sockets.end();
        if (found == sockets.end() || !found->second.accepted) return true;
        const ino_t peer = found->second.peer;
        accepted.push_back({*socket, peer != 0 && sockets.count(peer) ? peer : 0, number});
        return true;
    });
    if (!read) return std::nullopt;
    return accepted;
}

// A client end nobody was seen holding may have been closed while the
// processes were read (its holder exited): if it is gone from the table now,
// it was closing, not held out of sight.
void forgetClosedSince(ConnectionHolders& holders, const std::unordered_map<ino_t, std::size_t>& clientEnds) {
    const bool unheld =
        std::any_of(holders.open.begin(), holders.open.end(), [](const auto& list) { return list.empty(); });
    if (!unheld) return;
    auto now = unixSockets();
    if (!now) return;
    std::vector<bool> closed(holders.open.size(), false);
    for (const auto& [inode, entry] : clientEnds) closed[entry] = holders.open[entry].empty() && !now->count(inode);
    std::size_t kept = 0;
    for (std::size_t entry = 0; entry < holders.open.size(); ++entry)
        if (!closed[entry]) holders.open[kept++] = std::move(holders.open[entry]);
    holders.open.resize(kept);
}

} // namespace

std::optional<pid_t> connectorOf(pid_t server, const AcceptedConnection& connection) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server, 0));
    if (pidfd < 0) return std::nullopt;
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, connection.descriptor, 0));
    close(pidfd); // ours, only asked through: nothing is lost if this fails
    if (copy < 0) return std::nullopt;
    // The number may stand for another file by now.
    struct stat file {};
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const bool same = fstat(copy, &file) == 0 && S_ISSOCK(file.st_mode) && file.st_ino == connection.own;
    const bool told = same && getsockopt(copy, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0;
    close(copy); // a copy of the server's end: closing it leaves the server's as it was
    if (!told || credentials.pid <= 0) return std::nullopt;
    return credentials.pid;
}

std::optional<std::vector<AcceptedConnection>> acceptedConnectionsOf(pid_t server) {
    auto sockets = unixSockets();
    if (!sockets) return std::nullopt;
    return acceptedIn(server, *sockets);
}

std::optional<ConnectionHolders> connectionHolders(pid_t server) {
    auto sockets = unixSockets();
    if (!sockets) return std::nullopt;
    const auto accepted = acceptedIn(server, *sockets);
    if (!accepted) return std::nullopt;
    // The client end of each accepted connection, while it is open.
    std::unordered_map<ino_t, std::size_t> clientEnds; // inode -> entry
    ConnectionHolders holders;
    for (const auto& connection : *accepted)
        if (connection.client != 0 && clientEnds.emplace(connection.client, holders.open.size()).second)
            holders.open.emplace_back();
    if (clientEnds.empty()) return holders;
    forEachProcess("/proc", [&](pid_t pid) {
        if (pid == server) return true;
        std::vector<std::size_t> held;
        const bool read = forEachDescriptor("/proc", pid, [&](std::string_view link) {
            if (auto inode = socketInodeOf(link))
                if (auto end = clientEnds.find(*inode); end != clientEnds.end()) held.push_back(end->second);
            return true;
        });
        if (!read) {
            if (kill(pid, 0) == 0 || errno == EPERM) holders.unreadable.push_back(pid);
            return true;
        }
        for (std::size_t entry : held) {
            auto& list = holders.open[entry];
            if (list.empty() || list.back() != pid) list.push_back(pid);
        }
        return true;
    });
    forgetClosedSince(holders, clientEnds);
    return holders;
}

} // namespace tarnlow::os
