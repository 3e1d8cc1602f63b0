#include "memory_holders.hpp"

#include <algorithm>
#include <unordered_map>

namespace tarnlow::os::memory {

bool accountsForItself(const MemoryHolder& holder, const std::optional<std::map<pid_t, GraphAccount>>& graph) {
    if (!holder.connected) return false;
    if (!graph) return true;
    auto account = graph->find(holder.pid);
    if (account == graph->end()) return false;
    return account->second.carrying || holder.held.size() <= account->second.objects * kObjectRecords;
}

std::vector<pid_t> unaccountedHolders(const std::vector<MemoryHolder>& holders,
                                      const std::optional<std::map<pid_t, GraphAccount>>& graph,
                                      const std::function<std::optional<pid_t>(pid_t)>& parentOf) {
    std::unordered_map<pid_t, const MemoryHolder*> byPid;
    std::unordered_map<pid_t, bool> accounted;
    for (const auto& holder : holders) {
        byPid[holder.pid] = &holder;
        accounted[holder.pid] = accountsForItself(holder, graph);
    }
    // Accounted for by a parent, which may itself be by its own: followed
    // until nothing changes.
    std::unordered_map<pid_t, std::optional<pid_t>> parents;
    const auto accountedParent = [&](pid_t pid) -> const MemoryHolder* {
        auto [parent, asked] = parents.try_emplace(pid);
        if (asked) parent->second = parentOf(pid);
        if (!parent->second) return nullptr;
        auto found = byPid.find(*parent->second);
        return found != byPid.end() && accounted[found->first] ? found->second : nullptr;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto& holder : holders) {
            if (accounted[holder.pid]) continue;
            const MemoryHolder* from = accountedParent(holder.pid);
            if (from && std::includes(from->held.begin(), from->held.end(), holder.held.begin(), holder.held.end()))
                changed = accounted[holder.pid] = true;
        }
    }
    std::vector<pid_t> unaccounted;
    for (const auto& holder : holders)
        if (!accounted[holder.pid]) unaccounted.push_back(holder.pid);
    std::sort(unaccounted.begin(), unaccounted.end());
    return unaccounted;
}

} // namespace tarnlow::os::memory
