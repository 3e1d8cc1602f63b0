#include "claim_check.hpp"

#include "procfs.hpp"

namespace tarnlow::os {

ClaimVerdict judgeClaim(ProcessFacts& facts, pid_t pid, std::string_view binary, pid_t pulseServer,
                        std::size_t claimants) {
    // A verdict is about a process that lives.
    if (pid <= 0 || !facts.alive(pid)) return ClaimVerdict::Unknown;
    if (binary.empty()) return ClaimVerdict::Fails;
    const auto name = facts.executableName(pid);
    if (!name) return ClaimVerdict::Unknown;
    if (*name != executableName(binary)) return ClaimVerdict::Fails;
    const auto connections = facts.connectionsBetween(pid, pulseServer);
    if (!connections) return ClaimVerdict::Unknown;
    if (*connections >= claimants) return ClaimVerdict::Holds;
    // A process that ended as its sockets were read took its connections along.
    return facts.alive(pid) ? ClaimVerdict::Fails : ClaimVerdict::Unknown;
}

} // namespace tarnlow::os
