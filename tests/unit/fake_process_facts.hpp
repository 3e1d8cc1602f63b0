#pragma once

// The kernel's facts about processes played by hand, for the rules that read
// them (the ledger, claims, who holds a connection, a device or the server's
// memory, which process is the daemon or the pulse front end).

#include <algorithm>
#include <chrono>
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
    std::map<pid_t, ConnectionHolders> holders;                  // by server; none: no connection is open
    bool socketTableUnreadable = false;                          // who holds a connection cannot be read
    std::map<pid_t, std::vector<AcceptedConnection>> serverEnds; // by server
    std::map<ino_t, pid_t> makers;     // by the server's end: the kernel's credentials of the connection
    std::map<ino_t, pid_t> endHolders; // who holds a socket, by inode
    // Sandboxes: app ids, processes by their pid in a nested namespace,
    // connections by the socket file they came through.
    std::map<pid_t, std::string> sandboxAppIds;
    std::map<pid_t, std::vector<pid_t>> innerPids;
    std::map<std::pair<pid_t, ino_t>, std::size_t> through;
    // The process table: its processes, their parents, threads, children and starts.
    std::optional<std::vector<pid_t>> table = std::vector<pid_t>{};
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, pid_t> threadGroups; // by thread
    std::map<pid_t, std::vector<pid_t>> childrenOf;
    std::map<pid_t, std::chrono::nanoseconds> starts;
    // Sockets: listeners and socket files by path, this process's connected
    // sockets by descriptor, accepted connections.
    std::map<std::string, ino_t> listeners;
    std::map<std::string, SocketFile> socketFiles;
    std::map<int, ino_t> peers;
    std::map<int, SocketFile> serverFiles;
    std::map<pid_t, std::size_t> accepted;
    std::vector<int> own; // this process's descriptors
    // Memory held (none: nothing), and processes whose memory cannot be read;
    // the CPU time of those whose time is known.
    std::map<pid_t, HeldMemory> memory;
    std::map<pid_t, std::chrono::nanoseconds> cpuTimes;
    std::vector<pid_t> memoryRead; // whose memory was read, in turn
    std::set<pid_t> unreadableMemory;
    DeviceHolders devices;
    int reads = 0;
    int holderScans = 0;
    int sandboxLooks = 0;
    mutable int aliveAsks = 0;
    int looks = 0;   // begun
    int looking = 0; // open now

    void beginLook() override {
        ++looks;
        ++looking;
    }
    void endLook() override { --looking; }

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
    std::optional<std::vector<AcceptedConnection>> serverConnections(pid_t server) override {
        auto found = serverEnds.find(server);
        return found == serverEnds.end() ? std::nullopt : std::optional(found->second);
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
    std::optional<pid_t> parentPid(pid_t pid) override { return found(parents, pid); }
    std::optional<pid_t> threadGroup(pid_t thread) override { return found(threadGroups, thread); }
    std::vector<pid_t> children(pid_t pid) override { return found(childrenOf, pid).value_or(std::vector<pid_t>{}); }
    std::optional<std::chrono::nanoseconds> startTime(pid_t pid) override { return found(starts, pid); }
    std::optional<std::vector<pid_t>> processes() override { return table; }
    std::optional<std::size_t> acceptedConnections(pid_t pid) override { return found(accepted, pid); }
    std::optional<SocketFile> socketFileAt(const std::string& path) override { return found(socketFiles, path); }
    std::optional<ino_t> listenerAt(const std::string& path) override { return found(listeners, path); }
    std::optional<ino_t> peerOf(int fd) override { return found(peers, fd); }
    std::optional<SocketFile> serverFileOf(int fd) override { return found(serverFiles, fd); }
    std::vector<int> ownDescriptors() override { return own; }
    std::optional<std::chrono::nanoseconds> cpuTime(pid_t pid) override { return found(cpuTimes, pid); }
    std::optional<HeldMemory> heldMemory(pid_t pid, const MemoryNames&, const std::vector<MemoryFile>*) override {
        memoryRead.push_back(pid);
        if (unreadableMemory.count(pid) || dead.count(pid)) return std::nullopt;
        return found(memory, pid).value_or(HeldMemory{});
    }
    DeviceHolders deviceHolders(const std::vector<std::string>& wanted) override {
        DeviceHolders holders;
        for (const auto& device : wanted)
            if (auto held = found(devices, device)) holders[device] = *held;
        return holders;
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

private:
    template <typename Map, typename Key>
    static std::optional<typename Map::mapped_type> found(const Map& map, const Key& key) {
        auto entry = map.find(key);
        return entry == map.end() ? std::nullopt : std::optional(entry->second);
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
