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

std::optional<ConnectionHolders> connectionHolders(pid_t server) {
    auto own = socketsOf(server);
    if (!own) return std::nullopt;
    auto sockets = unixSockets();
    if (!sockets) return std::nullopt;
    // The client end of each accepted connection, while it is open: a closed
    // end is gone from the table, and the server's end names no peer.
    std::unordered_map<ino_t, std::size_t> clientEnds; // inode -> entry
    ConnectionHolders holders;
    for (ino_t socket : *own) {
        auto found = sockets->find(socket);
        if (found == sockets->end() || !found->second.accepted || found->second.peer == 0) continue;
        if (!sockets->count(found->second.peer)) continue;
        if (clientEnds.emplace(found->second.peer, holders.open.size()).second) holders.open.emplace_back();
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
