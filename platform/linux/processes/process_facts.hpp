#pragma once

// What the kernel says about a process, and the same kept for as long as the
// process lives, with a pidfd telling when it ends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "connection_holders.hpp"
#include "generation.hpp"
#include "pidfds.hpp"
#include "unix_sockets.hpp"

namespace tarnlow::os {

// What the kernel says about processes; a fake stands in for it in tests.
class ProcessFacts {
public:
    virtual ~ProcessFacts() = default;
    // The file name of the process's executable (" (deleted)" taken off).
    virtual std::optional<std::string> executableName(pid_t pid) = 0;
    // The kernel's short name of the process (its comm).
    virtual std::optional<std::string> commandName(pid_t pid) = 0;
    // The process answerable for pid (0: itself), and the application id of
    // its XDG application unit (empty: none).
    virtual pid_t responsible(pid_t pid) = 0;
    virtual std::string applicationId(pid_t pid) = 0;
    // How many of pid's sockets have their other end held by peer.
    virtual std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peer) = 0;
    // Who holds the client ends of the connections server has accepted
    // (connection_holders.hpp).
    virtual std::optional<ConnectionHolders> connectionHolders(pid_t server) = 0;
    // The connections server has accepted and holds now (connection_holders.hpp).
    virtual std::optional<std::vector<AcceptedConnection>> acceptedConnections(pid_t) { return std::nullopt; }
    // The process that made a connection server accepted (connection_holders.hpp).
    virtual std::optional<pid_t> connectorOf(pid_t, const AcceptedConnection&) { return std::nullopt; }
    // The process holding socket: looked for among candidates, then (when
    // everyone) among every process this one may look into.
    virtual std::optional<pid_t> holderOf(ino_t, const std::vector<pid_t>&, bool) { return std::nullopt; }
    virtual bool alive(pid_t pid) = 0;

    // Sandboxes (sandboxes.hpp). These default to knowing nothing.
    // The app id of the sandbox pid runs in (empty: none, or unreadable).
    virtual std::string sandboxAppId(pid_t) { return {}; }
    // The processes of nested pid namespaces that are inner in their innermost one.
    virtual std::vector<pid_t> processesWithInnerPid(pid_t) { return {}; }
    // How many of pid's sockets are connected through the socket file file:
    // their other end was accepted on it, whoever holds that end.
    virtual std::optional<std::size_t> connectionsThrough(pid_t, SocketFile) { return std::nullopt; }
};

// The facts of the running system, read afresh each time.
ProcessFacts& systemProcessFacts();

// The same facts, kept while the process they describe lives: what a process
// is does not change under it (a pid handed to a new process is a new
// process). The number of connections and their holders are never kept,
// nor which processes have a pid in a nested namespace, nor sockets and who
// holds them.
class KeptProcessFacts final : public ProcessFacts {
public:
    // changes: bumped whenever a kept process ends or a process cannot be
    // kept: what was learnt from the facts may no longer hold.
    KeptProcessFacts(ProcessFacts& source, ProcessEnds& ends, Generation& changes)
        : source_(source), ends_(ends), changes_(changes) {}
    ~KeptProcessFacts() override;
    KeptProcessFacts(const KeptProcessFacts&) = delete;
    KeptProcessFacts& operator=(const KeptProcessFacts&) = delete;

    // Forgets the processes nobody asked about since the last call (those
    // that end are forgotten as they end).
    void forgetUnasked();

    std::optional<std::string> executableName(pid_t pid) override;
    std::optional<std::string> commandName(pid_t pid) override;
    pid_t responsible(pid_t pid) override;
    std::string applicationId(pid_t pid) override;
    std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peer) override;
    std::optional<ConnectionHolders> connectionHolders(pid_t server) override {
        return source_.connectionHolders(server);
    }
    std::optional<std::vector<AcceptedConnection>> acceptedConnections(pid_t server) override {
        return source_.acceptedConnections(server);
    }
    std::optional<pid_t> connectorOf(pid_t server, const AcceptedConnection& connection) override {
        return source_.connectorOf(server, connection);
    }
    std::optional<pid_t> holderOf(ino_t socket, const std::vector<pid_t>& candidates, bool everyone) override {
        return source_.holderOf(socket, candidates, everyone);
    }
    bool alive(pid_t pid) override;
    std::string sandboxAppId(pid_t pid) override;
    std::vector<pid_t> processesWithInnerPid(pid_t inner) override { return source_.processesWithInnerPid(inner); }
    std::optional<std::size_t> connectionsThrough(pid_t pid, SocketFile file) override {
        return source_.connectionsThrough(pid, file);
    }

private:
    struct Kept {
        bool asked = true;
        std::optional<std::optional<std::string>> executableName, commandName;
        std::optional<pid_t> responsible;
        std::optional<std::string> applicationId, sandboxAppId;
    };
    // The process's entry; nothing when it cannot be watched (it has ended,
    // or cannot be held here).
    Kept* kept(pid_t pid);

    ProcessFacts& source_;
    ProcessEnds& ends_;
    Generation& changes_;
    std::unordered_map<pid_t, Kept> kept_;
};

} // namespace tarnlow::os
