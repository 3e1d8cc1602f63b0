#include "handed_on.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace tarnlow::os {

HandedOn handedOnHolders(const ConnectionHolders& connections, std::map<pid_t, std::size_t> clients) {
    // The processes that cannot be looked into account for the connections
    // nobody is seen holding.
    std::size_t unseenClients = 0;
    for (pid_t pid : connections.unreadable)
        if (auto found = clients.find(pid); found != clients.end()) unseenClients += std::exchange(found->second, 0);
    // Connections held by fewer processes first: one held by a single
    // process can be accounted for by that process only.
    std::vector<const std::vector<pid_t>*> held;
    HandedOn handedOn;
    std::size_t unseen = 0;
    for (const auto& holders : connections.open) {
        if (holders.empty())
            ++unseen;
        else
            held.push_back(&holders);
    }
    std::stable_sort(held.begin(), held.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
    std::set<pid_t> unaccounted;
    for (const auto* holders : held) {
        // The holder with the most clients left to account with.
        pid_t best = 0;
        std::size_t most = 0;
        for (pid_t pid : *holders)
            if (auto found = clients.find(pid); found != clients.end() && found->second > most) {
                best = pid;
                most = found->second;
            }
        if (most > 0)
            --clients[best];
        else
            unaccounted.insert(holders->begin(), holders->end());
    }
    handedOn.holders.assign(unaccounted.begin(), unaccounted.end());
    handedOn.unseen = unseen > unseenClients;
    return handedOn;
}

} // namespace tarnlow::os
