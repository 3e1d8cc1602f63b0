#include "connection_holders.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <unordered_map>

#include "process_descriptors.hpp"
#include "unix_sockets.hpp"

namespace tarnlow::os {

namespace {

// The client end of each connection server has accepted, while it is open:
// a closed end is gone from the table, and the server's end names no peer.
std::optional<std::vector<ino_t>> clientEndsIn(pid_t server, const std::unordered_map<ino_t, UnixSocket>& sockets) {
    auto own = socketsOf(server);
    if (!own) return std::nullopt;
    std::vector<ino_t> ends;
    for (ino_t socket : *own) {
        auto found = sockets.find(socket);
        if (found == sockets.end() || !found->second.accepted || found->second.peer == 0) continue;
        const ino_t end = found->second.peer;
        if (sockets.count(end) && std::find(ends.begin(), ends.end(), end) == ends.end()) ends.push_back(end);
    }
    return ends;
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

std::optional<std::vector<ino_t>> clientEnds(pid_t server) {
    auto sockets = unixSockets();
    if (!sockets) return std::nullopt;
    return clientEndsIn(server, *sockets);
}

std::optional<ConnectionHolders> connectionHolders(pid_t server) {
    auto sockets = unixSockets();
    if (!sockets) return std::nullopt;
    const auto ends = clientEndsIn(server, *sockets);
    if (!ends) return std::nullopt;
    std::unordered_map<ino_t, std::size_t> clientEnds; // inode -> entry
    ConnectionHolders holders;
    for (ino_t end : *ends) {
        clientEnds.emplace(end, holders.open.size());
        holders.open.emplace_back();
    }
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
