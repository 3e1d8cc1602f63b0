#include "claim_check.hpp"

#include "procfs.hpp"

namespace tarnlow::os {

namespace {

// The rule, whatever the claimed process's connections are counted to.
template <typename Connections>
ClaimVerdict judge(ProcessFacts& facts, pid_t pid, std::string_view binary, std::size_t claimants,
                   Connections connections) {
    // A verdict is about a process that lives.
    if (pid <= 0 || !facts.alive(pid)) return ClaimVerdict::Unknown;
    if (binary.empty()) return ClaimVerdict::Fails;
    const auto name = facts.executableName(pid);
    if (!name) return ClaimVerdict::Unknown;
    if (*name != executableName(binary)) return ClaimVerdict::Fails;
    const std::optional<std::size_t> count = connections();
    if (!count) return ClaimVerdict::Unknown;
    if (*count >= claimants) return ClaimVerdict::Holds;
    // A process that ended as its sockets were read took its connections along.
    return facts.alive(pid) ? ClaimVerdict::Fails : ClaimVerdict::Unknown;
}

} // namespace

ClaimVerdict judgeClaim(ProcessFacts& facts, pid_t pid, std::string_view binary, pid_t pulseServer,
                        std::size_t claimants, std::size_t closed) {
    return judge(facts, pid, binary, claimants, [&]() -> std::optional<std::size_t> {
        const auto held = facts.connectionsBetween(pid, pulseServer);
        if (!held) return std::nullopt;
        return *held + closed;
    });
}

ClaimVerdict judgeClaimThrough(ProcessFacts& facts, pid_t pid, std::string_view binary, SocketFile server,
                               std::size_t claimants) {
    return judge(facts, pid, binary, claimants, [&] { return facts.connectionsThrough(pid, server); });
}

} // namespace tarnlow::os
