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

namespace tarnlow::os {

namespace {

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

std::optional<std::vector<AcceptedConnection>> serverConnections(ProcTable& table, const UnixSockets& sockets,
                                                                 pid_t server) {
    const auto& descriptors = table.descriptors(server);
    if (!descriptors) return std::nullopt;
    // A closed client end is gone from the socket table, and the server's
    // end names no peer then.
    std::vector<AcceptedConnection> accepted;
    for (std::size_t i = 0; i < descriptors->sockets().size(); ++i) {
        const ino_t socket = descriptors->sockets()[i];
        const auto found = sockets.find(socket);
        if (found == sockets.end() || !found->second.accepted) continue;
        const ino_t peer = found->second.peer;
        accepted.push_back({socket, peer != 0 && sockets.count(peer) ? peer : 0, descriptors->socketNumbers()[i]});
    }
    return accepted;
}

std::optional<pid_t> connectorOf(pid_t server, const AcceptedConnection& connection) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server, 0));
    if (pidfd < 0) return std::nullopt;
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, connection.descriptor, 0));
    (void)close(pidfd); // ours, only asked through: nothing is lost if this fails
    if (copy < 0) return std::nullopt;
    // The number may stand for another file by now.
    struct stat file {};
    ucred credentials{};
    socklen_t size = sizeof credentials;
    const bool same = fstat(copy, &file) == 0 && S_ISSOCK(file.st_mode) && file.st_ino == connection.own;
    const bool told = same && getsockopt(copy, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0;
    (void)close(copy); // a copy of the server's end: closing it leaves the server's as it was
    if (!told || credentials.pid <= 0) return std::nullopt;
    return credentials.pid;
}

std::optional<ConnectionHolders> connectionHolders(ProcTable& table, const UnixSockets& sockets, pid_t server) {
    const auto accepted = serverConnections(table, sockets, server);
    if (!accepted) return std::nullopt;
    // The client end of each accepted connection, while it is open.
    std::unordered_map<ino_t, std::size_t> clientEnds; // inode -> entry
    ConnectionHolders holders;
    for (const auto& connection : *accepted)
        if (connection.client != 0 && clientEnds.emplace(connection.client, holders.open.size()).second)
            holders.open.emplace_back();
    if (clientEnds.empty() || !table.processes()) return holders;
    for (pid_t pid : *table.processes()) {
        if (pid == server) continue;
        const auto& descriptors = table.descriptors(pid);
        if (!descriptors) {
            if (kill(pid, 0) == 0 || errno == EPERM) holders.unreadable.push_back(pid);
            continue;
        }
        for (ino_t inode : descriptors->sockets()) {
            auto end = clientEnds.find(inode);
            if (end == clientEnds.end()) continue;
            auto& list = holders.open[end->second];
            if (list.empty() || list.back() != pid) list.push_back(pid);
        }
    }
    forgetClosedSince(holders, clientEnds);
    return holders;
}

} // namespace tarnlow::os
