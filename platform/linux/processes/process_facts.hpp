#pragma once

// What the kernel says about processes, the one seam to it: every read of
// /proc, of the kernel's socket table and of a process's descriptors and
// mappings is one of these facts. The system's facts read the kernel; the kept
// facts keep what a process is for as long as it lives, with a pidfd telling
// when it ends; a fake plays them in tests.

#include <chrono>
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
#include "proc_table.hpp"
#include "shared_memory.hpp"
#include "unix_sockets.hpp"

namespace tarnlow::os {

class ProcessFacts {
public:
    virtual ~ProcessFacts() = default;

    // A look: from its beginning to its end, what /proc shows of every process
    // (the list, each one's descriptors and status) and the kernel's socket
    // table are each read at most once, and shared by every question asked
    // meanwhile (one walk over /proc serves them all). Outside a look each
    // answer is read afresh. Looks nest: the outermost one counts (FactsLook).
    virtual void beginLook() {}
    virtual void endLook() {}

    // The file name of the process's executable (" (deleted)" taken off).
    virtual std::optional<std::string> executableName(pid_t pid) = 0;
    // The kernel's short name of the process (its comm).
    virtual std::optional<std::string> commandName(pid_t pid) = 0;
    // The process answerable for pid (0: itself), and the application id of
    // its XDG application unit (empty: none).
    virtual pid_t responsible(pid_t pid) = 0;
    virtual std::string applicationId(pid_t pid) = 0;
    virtual bool alive(pid_t pid) = 0;
    // Its parent; the process a thread belongs to (its thread group); the
    // processes its threads forked that live; when it started (time since
    // boot, to the kernel's clock tick).
    virtual std::optional<pid_t> parentPid(pid_t pid) = 0;
    virtual std::optional<pid_t> threadGroup(pid_t thread) = 0;
    virtual std::vector<pid_t> children(pid_t pid) = 0;
    virtual std::optional<std::chrono::nanoseconds> startTime(pid_t pid) = 0;
    // Every process this one can see; nothing when /proc cannot be read.
    virtual std::optional<std::vector<pid_t>> processes() = 0;

    // How many of pid's sockets have their other end held by peer.
    virtual std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peer) = 0;
    // Who holds the client ends of the connections server has accepted, those
    // connections as server holds them now, and who made one of them
    // (connection_holders.hpp).
    virtual std::optional<ConnectionHolders> connectionHolders(pid_t server) = 0;
    virtual std::optional<std::vector<AcceptedConnection>> serverConnections(pid_t server) = 0;
    virtual std::optional<pid_t> connectorOf(pid_t server, const AcceptedConnection& connection) = 0;
    // How many connections pid has accepted and still holds (unix_sockets.hpp).
    virtual std::optional<std::size_t> acceptedConnections(pid_t pid) = 0;
    // The process holding socket: the first of candidates that does, else
    // (when everyone) any process this one may look into.
    virtual std::optional<pid_t> holderOf(ino_t socket, const std::vector<pid_t>& candidates, bool everyone) = 0;
    // The socket file at path, and the socket listening on it.
    virtual std::optional<SocketFile> socketFileAt(const std::string& path) = 0;
    virtual std::optional<ino_t> listenerAt(const std::string& path) = 0;
    // Of this process's connected socket fd: the other end, and the socket
    // file that end was accepted on (unix_sockets.hpp).
    virtual std::optional<ino_t> peerOf(int fd) = 0;
    virtual std::optional<SocketFile> serverFileOf(int fd) = 0;
    // The descriptors this process holds now: never kept, even in a look.
    virtual std::vector<int> ownDescriptors() = 0;

    // The CPU time pid's threads have used (proc_table.hpp): in a look, as it
    // was before its descriptors were read. Unknown by default.
    virtual std::optional<std::chrono::nanoseconds> cpuTime(pid_t) { return std::nullopt; }
    // What pid holds of the memory names name (shared_memory.hpp).
    virtual std::optional<HeldMemory> heldMemory(pid_t pid, const MemoryNames& names,
                                                 const std::vector<MemoryFile>* among = nullptr) = 0;
    // Who holds any of devices open: one pass over every process's descriptors.
    virtual DeviceHolders deviceHolders(const std::vector<std::string>& devices) = 0;

    // Sandboxes (sandboxes.hpp). These default to knowing nothing.
    // The app id of the sandbox pid runs in (empty: none, or unreadable).
    virtual std::string sandboxAppId(pid_t) { return {}; }
    // The processes of nested pid namespaces that are inner in their innermost one.
    virtual std::vector<pid_t> processesWithInnerPid(pid_t) { return {}; }
    // How many of pid's sockets are connected through the socket file file:
    // their other end was accepted on it, whoever holds that end.
    virtual std::optional<std::size_t> connectionsThrough(pid_t, SocketFile) { return std::nullopt; }
};

// A look at facts (ProcessFacts::beginLook), for as long as this lives.
class FactsLook {
public:
    explicit FactsLook(ProcessFacts& facts) : facts_(facts) { facts_.beginLook(); }
    ~FactsLook() { facts_.endLook(); }
    FactsLook(const FactsLook&) = delete;
    FactsLook& operator=(const FactsLook&) = delete;

private:
    ProcessFacts& facts_;
};

// The facts of the running system, read afresh each time but in a look.
ProcessFacts& systemProcessFacts();

// The same facts, kept while the process they describe lives: what a process
// is does not change under it (a pid handed to a new process is a new
// process). What it holds (connections, descriptors, memory), its parent and
// children, and which processes have a pid in a nested namespace are never
// kept.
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

    void beginLook() override { source_.beginLook(); }
    void endLook() override { source_.endLook(); }
    std::optional<std::string> executableName(pid_t pid) override;
    std::optional<std::string> commandName(pid_t pid) override;
    pid_t responsible(pid_t pid) override;
    std::string applicationId(pid_t pid) override;
    bool alive(pid_t pid) override;
    std::optional<pid_t> parentPid(pid_t pid) override { return source_.parentPid(pid); }
    std::optional<pid_t> threadGroup(pid_t thread) override { return source_.threadGroup(thread); }
    std::vector<pid_t> children(pid_t pid) override { return source_.children(pid); }
    std::optional<std::chrono::nanoseconds> startTime(pid_t pid) override { return source_.startTime(pid); }
    std::optional<std::vector<pid_t>> processes() override { return source_.processes(); }
    std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peer) override {
        return source_.connectionsBetween(pid, peer);
    }
    std::optional<ConnectionHolders> connectionHolders(pid_t server) override {
        return source_.connectionHolders(server);
    }
    std::optional<std::vector<AcceptedConnection>> serverConnections(pid_t server) override {
        return source_.serverConnections(server);
    }
    std::optional<pid_t> connectorOf(pid_t server, const AcceptedConnection& connection) override {
        return source_.connectorOf(server, connection);
    }
    std::optional<std::size_t> acceptedConnections(pid_t pid) override { return source_.acceptedConnections(pid); }
    std::optional<pid_t> holderOf(ino_t socket, const std::vector<pid_t>& candidates, bool everyone) override {
        return source_.holderOf(socket, candidates, everyone);
    }
    std::optional<SocketFile> socketFileAt(const std::string& path) override { return source_.socketFileAt(path); }
    std::optional<ino_t> listenerAt(const std::string& path) override { return source_.listenerAt(path); }
    std::optional<ino_t> peerOf(int fd) override { return source_.peerOf(fd); }
    std::optional<SocketFile> serverFileOf(int fd) override { return source_.serverFileOf(fd); }
    std::vector<int> ownDescriptors() override { return source_.ownDescriptors(); }
    std::optional<std::chrono::nanoseconds> cpuTime(pid_t pid) override { return source_.cpuTime(pid); }
    std::optional<HeldMemory> heldMemory(pid_t pid, const MemoryNames& names,
                                         const std::vector<MemoryFile>* among = nullptr) override {
        return source_.heldMemory(pid, names, among);
    }
    DeviceHolders deviceHolders(const std::vector<std::string>& devices) override {
        return source_.deviceHolders(devices);
    }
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
