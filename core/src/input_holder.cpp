#include <tarnlow/input_holder.hpp>

#include "text.hpp"

namespace tarnlow {

namespace {
constexpr std::string_view kConferencingDaemon = "com.apple.avconferenced";
}

InputHolder::InputHolder(pid_t pid, pid_t responsiblePid, std::string ownId, std::string responsibleId)
    : pid(pid), responsiblePid(responsiblePid), ownId(detail::repairUtf8(ownId)),
      responsibleId(detail::repairUtf8(responsibleId)) {}

std::vector<std::string> inputBundleIds(const std::vector<InputHolder>& holders, pid_t excludingPid) {
    std::vector<std::string> ids;
    ids.reserve(holders.size());
    for (const auto& holder : holders) {
        if (holder.pid == excludingPid || holder.responsiblePid == excludingPid) continue;
        auto chosen = detail::nfc(holder.responsibleId.empty() ? holder.ownId : holder.responsibleId);
        if (chosen.empty() || chosen == kConferencingDaemon) continue;
        if (detail::nfc(holder.ownId) == kConferencingDaemon) continue;
        ids.push_back(std::move(chosen));
    }
    return detail::sortedIds(std::move(ids)); // each chosen in its NFC form
}

} // namespace tarnlow
