#include "connection_holders.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>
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

std::optional<std::vector<ino_t>> clientEnds(ProcTable& table, const UnixSockets& sockets, pid_t server) {
    auto own = socketsOf(table, server);
    if (!own) return std::nullopt;
    // The client end of each accepted connection, while it is open: a closed
    // end is gone from the table, and the server's end names no peer.
    std::vector<ino_t> ends;
    for (ino_t socket : *own) {
        auto found = sockets.find(socket);
        if (found == sockets.end() || !found->second.accepted || found->second.peer == 0) continue;
        const ino_t end = found->second.peer;
        if (sockets.count(end) && std::find(ends.begin(), ends.end(), end) == ends.end()) ends.push_back(end);
    }
    return ends;
}

std::optional<ConnectionHolders> connectionHolders(ProcTable& table, const UnixSockets& sockets, pid_t server) {
    const auto ends = os::clientEnds(table, sockets, server);
    if (!ends) return std::nullopt;
    std::unordered_map<ino_t, std::size_t> clientEnds; // inode -> entry
    ConnectionHolders holders;
    for (ino_t end : *ends) {
        clientEnds.emplace(end, holders.open.size());
        holders.open.emplace_back();
    }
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
