#include "process_facts.hpp"

#include <cerrno>
#include <csignal>
#include <utility>

#include "proc_table.hpp"
#include "procfs.hpp"
#include "responsibility.hpp"
#include "sandboxes.hpp"
#include "unix_sockets.hpp"

namespace tarnlow::os {

namespace {

// What a look keeps: the table of /proc, and the socket table once read.
struct Look {
    ProcTable table;
    std::optional<std::optional<UnixSockets>> sockets;

    const std::optional<UnixSockets>& unixSockets() {
        if (!sockets) sockets.emplace(os::unixSockets());
        return *sockets;
    }
};

class SystemProcessFacts final : public ProcessFacts {
    // Reads in the look, or in one of its own when there is none.
    template <typename Read>
    auto within(Read read) {
        if (look_) return read(*look_);
        Look fresh;
        return read(fresh);
    }
    // The same with the socket table: nothing when it cannot be read.
    template <typename Read>
    auto withSockets(Read read) {
        return within([&](Look& look) -> decltype(read(look, std::declval<const UnixSockets&>())) {
            const auto& sockets = look.unixSockets();
            if (!sockets) return std::nullopt;
            return read(look, *sockets);
        });
    }

public:
    void beginLook() override {
        if (looks_++ == 0) look_.emplace();
    }
    void endLook() override {
        if (looks_ > 0 && --looks_ == 0) look_.reset();
    }

    std::optional<std::string> executableName(pid_t pid) override { return executableNameOf(pid); }
    std::optional<std::string> commandName(pid_t pid) override { return commandNameOf(pid); }
    pid_t responsible(pid_t pid) override { return responsibleForPid(pid); }
    std::string applicationId(pid_t pid) override { return applicationIdOf(pid); }
    bool alive(pid_t pid) override { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }
    std::optional<pid_t> parentPid(pid_t pid) override {
        return within([&](Look& look) -> std::optional<pid_t> {
            const auto& status = look.table.status(pid);
            return status ? parseParentPid(*status) : std::nullopt;
        });
    }
    std::optional<pid_t> threadGroup(pid_t thread) override { return threadGroupOf(thread); }
    std::vector<pid_t> children(pid_t pid) override { return childrenOf(pid); }
    std::optional<std::chrono::nanoseconds> startTime(pid_t pid) override { return startTimeOf(pid); }
    std::optional<std::vector<pid_t>> processes() override {
        return within([](Look& look) { return look.table.processes(); });
    }

    std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peer) override {
        return withSockets([&](Look& look, const UnixSockets& sockets) {
            return os::connectionsBetween(look.table, sockets, pid, peer);
        });
    }
    std::optional<ConnectionHolders> connectionHolders(pid_t server) override {
        return withSockets(
            [&](Look& look, const UnixSockets& sockets) { return os::connectionHolders(look.table, sockets, server); });
    }
    std::optional<std::size_t> acceptedConnections(pid_t pid) override {
        return withSockets(
            [&](Look& look, const UnixSockets& sockets) { return os::acceptedConnections(look.table, sockets, pid); });
    }
    std::optional<std::vector<AcceptedConnection>> serverConnections(pid_t server) override {
        return withSockets(
            [&](Look& look, const UnixSockets& sockets) { return os::serverConnections(look.table, sockets, server); });
    }
    std::optional<pid_t> connectorOf(pid_t server, const AcceptedConnection& connection) override {
        return os::connectorOf(server, connection);
    }
    std::optional<pid_t> holderOf(ino_t socket, const std::vector<pid_t>& candidates, bool everyone) override {
        return within([&](Look& look) { return os::holderOf(look.table, socket, candidates, everyone); });
    }
    std::optional<SocketFile> socketFileAt(const std::string& path) override { return os::socketFileAt(path); }
    std::optional<ino_t> listenerAt(const std::string& path) override {
        const auto file = os::socketFileAt(path);
        if (!file) return std::nullopt;
        return withSockets([&](Look&, const UnixSockets& sockets) { return listenerOf(sockets, *file); });
    }
    std::optional<ino_t> peerOf(int fd) override {
        return withSockets([&](Look&, const UnixSockets& sockets) { return os::peerOf(sockets, fd); });
    }
    std::optional<SocketFile> serverFileOf(int fd) override {
        return withSockets([&](Look&, const UnixSockets& sockets) { return os::serverFileOf(sockets, fd); });
    }
    std::vector<int> ownDescriptors() override { return os::ownDescriptors(); }

    std::optional<std::chrono::nanoseconds> cpuTime(pid_t pid) override {
        return within([&](Look& look) { return look.table.cpuTime(pid); });
    }
    std::optional<HeldMemory> heldMemory(pid_t pid, const MemoryNames& names,
                                         const std::vector<MemoryFile>* among) override {
        return within([&](Look& look) { return os::heldMemory(look.table, pid, names, among); });
    }
    DeviceHolders deviceHolders(const std::vector<std::string>& devices) override {
        return within([&](Look& look) { return os::deviceHolders(look.table, devices); });
    }

    std::string sandboxAppId(pid_t pid) override { return sandboxAppIdOf(pid); }
    std::vector<pid_t> processesWithInnerPid(pid_t inner) override {
        return within([&](Look& look) { return os::processesWithInnerPid(look.table, inner); });
    }
    std::optional<std::size_t> connectionsThrough(pid_t pid, SocketFile file) override {
        return withSockets([&](Look& look, const UnixSockets& sockets) {
            return os::connectionsThrough(look.table, sockets, pid, file);
        });
    }

private:
    std::optional<Look> look_;
    int looks_ = 0;
};

} // namespace

ProcessFacts& systemProcessFacts() {
    static SystemProcessFacts facts;
    return facts;
}

KeptProcessFacts::~KeptProcessFacts() {
    // The callbacks given to watch capture this, so none may be left once the object is gone.
    for (const auto& [pid, kept] : kept_) ends_.unwatch(pid);
}

// An entry goes on the second call in a row with no question between them: the first clears asked,
// the next finds it still false.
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
    // The outer optional tells whether the source was asked, the inner one whether it had a name,
    // so a failed read is kept too and not repeated.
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

// Asking this goes through kept, so it also marks the entry as asked and carries it through the
// next forgetUnasked.
bool KeptProcessFacts::alive(pid_t pid) {
    if (pid <= 0) return false;
    // Watched first, so that a pid given to another process is noticed; but
    // a watched process may have ended a moment ago, before its end is read:
    // its pidfd says so, even while it is a zombie that signals still reach.
    if (kept(pid) && ends_.ended(pid)) return false;
    return source_.alive(pid);
}

} // namespace tarnlow::os
