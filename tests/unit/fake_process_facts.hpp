#pragma once

// The kernel's facts about processes played by hand, for the rules that read
// them (process objects, claims, who holds a connection).

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "process_facts.hpp"

namespace tarnlow::os::fakes {

class FakeFacts : public ProcessFacts {
public:
    std::map<pid_t, std::string> executables;
    std::map<pid_t, std::string> commands;
    std::map<std::pair<pid_t, pid_t>, std::size_t> connections;
    std::set<pid_t> unreadableConnections;
    std::set<pid_t> dead;
    std::map<pid_t, pid_t> responsibles;
    std::map<pid_t, std::string> applicationIds;
    std::map<pid_t, ConnectionHolders> holders;                // by server; none: no connection is open
    bool socketTableUnreadable = false;                        // who holds a connection cannot be read
    std::map<pid_t, std::vector<AcceptedConnection>> accepted; // by server
    std::map<ino_t, pid_t> endHolders;
    std::map<ino_t, pid_t> makers; // by the server's end: the kernel's credentials of the connection
    // Sandboxes: app ids, processes by their pid in a nested namespace,
    // connections by the socket file they came through.
    std::map<pid_t, std::string> sandboxAppIds;
    std::map<pid_t, std::vector<pid_t>> innerPids;
    std::map<std::pair<pid_t, ino_t>, std::size_t> through;
    int reads = 0;
    int holderScans = 0;
    int sandboxLooks = 0;
    mutable int aliveAsks = 0;

    std::optional<std::string> executableName(pid_t pid) override {
        ++reads;
        auto found = executables.find(pid);
        return found == executables.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> commandName(pid_t pid) override {
        auto found = commands.find(pid);
        return found == commands.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peer) override {
        ++reads;
        if (unreadableConnections.count(pid)) return std::nullopt;
        auto found = connections.find({pid, peer});
        return found == connections.end() ? 0 : found->second;
    }
    pid_t responsible(pid_t pid) override {
        ++reads;
        return responsibles.count(pid) ? responsibles[pid] : 0;
    }
    std::string applicationId(pid_t pid) override {
        ++reads;
        return applicationIds.count(pid) ? applicationIds[pid] : "";
    }
    std::optional<ConnectionHolders> connectionHolders(pid_t server) override {
        ++holderScans;
        if (socketTableUnreadable) return std::nullopt;
        auto found = holders.find(server);
        return found == holders.end() ? ConnectionHolders{} : found->second;
    }
    std::optional<std::vector<AcceptedConnection>> acceptedConnections(pid_t server) override {
        auto found = accepted.find(server);
        return found == accepted.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<pid_t> connectorOf(pid_t, const AcceptedConnection& connection) override {
        auto found = makers.find(connection.own);
        return found == makers.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<pid_t> holderOf(ino_t socket, const std::vector<pid_t>& candidates, bool everyone) override {
        auto found = endHolders.find(socket);
        if (found == endHolders.end()) return std::nullopt;
        const bool candidate = std::find(candidates.begin(), candidates.end(), found->second) != candidates.end();
        return candidate || everyone ? std::optional(found->second) : std::nullopt;
    }
    bool alive(pid_t pid) override {
        ++aliveAsks;
        return !dead.count(pid);
    }
    std::string sandboxAppId(pid_t pid) override { return sandboxAppIds.count(pid) ? sandboxAppIds[pid] : ""; }
    std::vector<pid_t> processesWithInnerPid(pid_t inner) override {
        ++sandboxLooks;
        return innerPids.count(inner) ? innerPids[inner] : std::vector<pid_t>{};
    }
    std::optional<std::size_t> connectionsThrough(pid_t pid, SocketFile file) override {
        auto found = through.find({pid, file.inode});
        return found == through.end() ? 0 : found->second;
    }
};

// Process ends told by hand: a test ends a process, then may give its pid to
// a new one.
class FakeEnds : public ProcessEnds {
public:
    std::map<pid_t, std::function<void()>> watched;
    std::set<pid_t> unwatchable;

    bool watch(pid_t pid, std::function<void()> ended) override {
        if (unwatchable.count(pid)) return false;
        watched[pid] = std::move(ended);
        return true;
    }
    void unwatch(pid_t pid) override { watched.erase(pid); }
    void end(pid_t pid) {
        auto ended = std::move(watched.at(pid));
        watched.erase(pid);
        ended();
    }
};

} // namespace tarnlow::os::fakes
