#include "process_facts.hpp"

#include <cerrno>
#include <csignal>

#include "procfs.hpp"
#include "responsibility.hpp"
#include "sandboxes.hpp"
#include "unix_sockets.hpp"

namespace tarnlow::os {

namespace {

class SystemProcessFacts final : public ProcessFacts {
public:
    std::optional<std::string> executableName(pid_t pid) override { return executableNameOf(pid); }
    std::optional<std::string> commandName(pid_t pid) override { return commandNameOf(pid); }
    pid_t responsible(pid_t pid) override { return responsibleForPid(pid); }
    std::string applicationId(pid_t pid) override { return applicationIdOf(pid); }
    std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peer) override {
        return os::connectionsBetween(pid, peer);
    }
    std::optional<ConnectionHolders> connectionHolders(pid_t server) override { return os::connectionHolders(server); }
    std::optional<std::vector<AcceptedConnection>> acceptedConnections(pid_t server) override {
        return os::acceptedConnectionsOf(server);
    }
    std::optional<pid_t> connectorOf(pid_t server, const AcceptedConnection& connection) override {
        return os::connectorOf(server, connection);
    }
    std::optional<pid_t> holderOf(ino_t socket, const std::vector<pid_t>& candidates, bool everyone) override {
        return everyone ? os::holderOf(socket, candidates) : os::holderAmong(socket, candidates);
    }
    bool alive(pid_t pid) override { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }
    std::string sandboxAppId(pid_t pid) override { return sandboxAppIdOf(pid); }
    std::vector<pid_t> processesWithInnerPid(pid_t inner) override { return os::processesWithInnerPid(inner); }
    std::optional<std::size_t> connectionsThrough(pid_t pid, SocketFile file) override {
        return os::connectionsThrough(pid, file);
    }
};

} // namespace

ProcessFacts& systemProcessFacts() {
    static SystemProcessFacts facts;
    return facts;
}

KeptProcessFacts::~KeptProcessFacts() {
    for (const auto& [pid, kept] : kept_) ends_.unwatch(pid);
}

void KeptProcessFacts::forgetUnasked() {
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->second.asked) {
            it->second.asked = false;
            ++it;
        } else {
            ends_.unwatch(it->first);
            it = kept_.erase(it);
        }
    }
}

KeptProcessFacts::Kept* KeptProcessFacts::kept(pid_t pid) {
    if (pid <= 0) return nullptr;
    auto found = kept_.find(pid);
    if (found != kept_.end()) {
        found->second.asked = true;
        return &found->second;
    }
    // Watched first: what is read after belongs to the process watched.
    if (!ends_.watch(pid, [this, pid] {
            kept_.erase(pid);
            changes_.bump();
        })) {
        changes_.bump();
        return nullptr;
    }
    return &kept_.emplace(pid, Kept{}).first->second;
}

std::optional<std::string> KeptProcessFacts::executableName(pid_t pid) {
    Kept* entry = kept(pid);
    if (!entry) return source_.executableName(pid);
    if (!entry->executableName) entry->executableName = source_.executableName(pid);
    return *entry->executableName;
}

std::optional<std::string> KeptProcessFacts::commandName(pid_t pid) {
    Kept* entry = kept(pid);
    if (!entry) return source_.commandName(pid);
    if (!entry->commandName) entry->commandName = source_.commandName(pid);
    return *entry->commandName;
}

pid_t KeptProcessFacts::responsible(pid_t pid) {
    Kept* entry = kept(pid);
    if (!entry) return source_.responsible(pid);
    if (!entry->responsible) entry->responsible = source_.responsible(pid);
    return *entry->responsible;
}

std::string KeptProcessFacts::applicationId(pid_t pid) {
    Kept* entry = kept(pid);
    if (!entry) return source_.applicationId(pid);
    if (!entry->applicationId) entry->applicationId = source_.applicationId(pid);
    return *entry->applicationId;
}

std::string KeptProcessFacts::sandboxAppId(pid_t pid) {
    Kept* entry = kept(pid);
    if (!entry) return source_.sandboxAppId(pid);
    if (!entry->sandboxAppId) entry->sandboxAppId = source_.sandboxAppId(pid);
    return *entry->sandboxAppId;
}

std::optional<std::size_t> KeptProcessFacts::connectionsBetween(pid_t pid, pid_t peer) {
    return source_.connectionsBetween(pid, peer);
}

bool KeptProcessFacts::alive(pid_t pid) {
    if (pid <= 0) return false;
    // Watched first, so that a pid given to another process is noticed; but
    // a watched process may have ended a moment ago, before its end is read:
    // its pidfd says so, even while it is a zombie that signals still reach.
    if (kept(pid) && ends_.ended(pid)) return false;
    return source_.alive(pid);
}

} // namespace tarnlow::os
