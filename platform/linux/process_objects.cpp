/*
 * Turns the owners of capturing streams into one entry per live process and picks the name each is
 * shown under. A pulse client's stream moves from the server's pid to the pid it claims only once
 * Claims::holds has checked that claim against the kernel's facts. The verdicts live in the Claims
 * object the caller passes in, so they are reused only if the same object comes back on the next
 * call.
 */
#include "process_objects.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "procfs.hpp"
#include "unix_sockets.hpp"

namespace tarnlow::os {

namespace {

class SystemProcessFacts final : public ProcessFacts {
public:
    std::optional<std::string> executableName(pid_t pid) override { return executableNameOf(pid); }
    std::optional<std::string> commandName(pid_t pid) override { return commandNameOf(pid); }
    std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peer) override {
        return os::connectionsBetween(pid, peer);
    }
    // Signal 0 delivers nothing and only tests that the pid exists; EPERM means it exists but
    // belongs to someone else. Zero and negative pids would address process groups, so they are
    // ruled out first.
    bool alive(pid_t pid) override { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }
};

} // namespace

ProcessFacts& systemProcessFacts() {
    static SystemProcessFacts facts;
    return facts;
}

bool Claims::holds(const StreamOwner& owner, const std::vector<PulseClaim>& claims, ProcessFacts& facts) {
    if (!owner.claimedPid || *owner.claimedPid <= 0 || owner.claimedBinary.empty()) return false;
    const pid_t pid = *owner.claimedPid;
    const std::string binary = executableName(owner.claimedBinary);
    std::vector<std::uint32_t> clients;
    for (const auto& claim : claims)
        if (claim.pid == pid) clients.push_back(claim.client);
    // The owner counts as a claimant even when the claims list lacks it, and only once when it is
    // there. If clients 7 and 9 both claim pid 500, that process needs at least two connections to
    // the server.
    if (std::find(clients.begin(), clients.end(), owner.client) == clients.end()) clients.push_back(owner.client);
    // Sorted so that the comparison with a kept verdict does not depend on the order of the
    // claims.
    std::sort(clients.begin(), clients.end());

    const auto key = std::make_pair(pid, binary);
    if (auto found = verdicts_.find(key); found != verdicts_.end()) {
        const Verdict& verdict = found->second;
        if (verdict.pulseServer == owner.pid && verdict.clients == clients) return verdict.holds;
        // Dropped before the new check, so a check that cannot be made leaves no outdated verdict
        // behind.
        verdicts_.erase(found);
    }
    auto name = facts.executableName(pid);
    if (!name) return false; // gone, or not readable now: no verdict
    bool holds = *name == binary;
    if (holds) {
        auto connections = facts.connectionsBetween(pid, owner.pid);
        if (!connections) return false;
        holds = *connections >= clients.size();
    }
    // Verdicts about processes that nobody claims any more are dropped.
    std::erase_if(verdicts_, [&](const auto& entry) {
        return std::none_of(claims.begin(), claims.end(),
                            [&](const PulseClaim& claim) { return claim.pid == entry.first.first; });
    });
    verdicts_[key] = Verdict{owner.pid, std::move(clients), holds};
    return holds;
}

std::map<pid_t, ProcessObject> processObjects(const CapturePicture& picture, Claims& claims, ProcessFacts& facts) {
    std::map<pid_t, ProcessObject> objects;
    for (const auto& owner : picture.capturing) {
        pid_t pid = owner.pid;
        std::string believed;
        if (owner.kind == StreamOwner::Kind::PulseClient && claims.holds(owner, picture.pulseClaims, facts)) {
            pid = *owner.claimedPid;
            believed = executableName(owner.claimedBinary);
        }
        if (pid <= 0) continue;
        auto [entry, added] = objects.try_emplace(pid);
        entry->second.pid = pid;
        // Streams of one process share an entry, and the first believed binary that is not empty
        // stays.
        if (entry->second.believedBinary.empty()) entry->second.believedBinary = std::move(believed);
    }
    std::erase_if(objects, [&](const auto& entry) { return !facts.alive(entry.first); });
    return objects;
}

std::string processName(const ProcessObject& process, ProcessFacts& facts) {
    if (auto name = facts.executableName(process.pid); name && !name->empty()) return *name;
    if (!process.believedBinary.empty()) return process.believedBinary;
    if (auto name = facts.commandName(process.pid); name && !name->empty()) return *name;
    return "pid " + std::to_string(process.pid);
}

} // namespace tarnlow::os
