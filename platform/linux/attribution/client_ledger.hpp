#pragma once

// One record for each client of the sound server, in one place, fed by every
// source of evidence:
// - the server tells of its clients as they appear, change and go
//   (ClientEvents), while what can be checked only then still can be: whether
//   a client's process lives, whether a pulse client's claim holds;
// - each read tells what captured since the last one: the server's streams by
//   client (its picture), and what the kernel shows beside it (devices held
//   open, the server's memory held) by process.
// A record holds who the client is (the process the kernel named, or only its
// claim and the one verdict on it), whether its process was seen alive, where
// its claim maps in a sandbox, and since when it has been going away. A read
// turns what the records hold into the processes reported, by medium.
//
// A stream whose owner cannot be believed goes to the server that carries it:
// mislabelled, never hidden. A process that has exited is never reported. A
// connection is judged by who holds it, not by who opened it: the stream of a
// client whose process ended goes to the processes that hold the server's
// connections without a client of their own to account for them
// (handed_on.hpp), and one held where the tool cannot look to the server.
// When every open connection is a live client's, its connection is closed or
// closing and carries nothing: a client whose process the tool saw alive is
// going away, and left out for as long as its server takes to notice; one
// whose process the tool never saw alive is the server's to answer for.
//
// A process seen capturing stays reported for kHold after it was last seen,
// for as long as it lives: one that captures in bursts, each seen, stays in
// the set instead of coming and going with each burst. What is held is one
// source's capture under the process it was reported by: a client now
// reported by another process is not held under the one before.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "capture_picture.hpp"
#include "claim_check.hpp"
#include "client_events.hpp"
#include "generation.hpp"
#include "handed_on.hpp"
#include "process_facts.hpp"
#include "process_names.hpp"
#include "sandbox_claims.hpp"

namespace tarnlow::os {

// What the kernel shows beside the server's picture, at one read.
struct KernelEvidence {
    std::vector<DeviceHolding> devices;
    // Processes holding the server's shared memory with nothing to account
    // for it (server_memory/), and whether the daemon's memory was opened
    // through /proc since the last read (by someone who cannot be told).
    std::vector<pid_t> memoryHolders;
    bool memoryOpened = false;
    friend bool operator==(const KernelEvidence&, const KernelEvidence&) = default;
};

// What a read reports for one medium: processes by pid, and those known only
// by a name (a device whose holders cannot be named; a client of a server
// outside this pid namespace that no process here stands for).
struct Reported {
    std::map<pid_t, ProcessObject> processes;
    std::vector<std::string> namedOnly;
};

class ClientLedger final : public ClientEvents {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kGoingAway = std::chrono::seconds(2);
    static constexpr Clock::duration kHold = std::chrono::seconds(1);
    // How often at most every process is looked into for the holder of a
    // client's connection as it appears (the few processes that held one
    // before are looked at every time).
    static constexpr Clock::duration kWalkEvery = std::chrono::milliseconds(100);

    // facts: what the kernel says, the only way claims are judged.
    // changes: told whenever a record changes what a read would report.
    ClientLedger(ProcessFacts& facts, Generation& changes) : facts_(facts), changes_(changes) {}

    void appeared(const ServerClient& client) override;
    void changed(const ServerClient& client) override;
    void gone(std::uint64_t client) override;
    void lost() override;

    // What captured since the last read: the server's picture (null: no
    // server) and the kernel's evidence. Records of clients gone since are
    // forgotten once read.
    std::array<Reported, kMedia> read(const CapturePicture* picture, const KernelEvidence& kernel,
                                      Clock::time_point now = Clock::now());
    // The last read still holds at now: nothing has changed.
    void stillSeen(Clock::time_point now) { seenAt_ = now; }
    // When to read again although nothing changes: a stream left out as going
    // away, or a held process whose hold ends.
    std::optional<Clock::time_point> lookAgainAt() const { return lookAgainAt_; }

private:
    // Whose capture a reported process stands for: the server's own streams,
    // a client's, or what the kernel shows of a process.
    struct Source {
        enum class Kind : std::uint8_t { Server, Client, Kernel } kind;
        std::uint64_t number; // the client's; the process's pid
        Medium medium;
        auto operator<=>(const Source&) const = default;
    };
    // A pulse client's own connection, as it appeared: the server's end of
    // the connection new at its first word, and the process that made it
    // (the kernel's credentials of the connection; else who held the
    // client's end then).
    struct Connection {
        ino_t own = 0;
        std::optional<pid_t> maker;
    };
    struct Record {
        ServerClient client; // who it is, as last told
        std::optional<Connection> connection;
        std::optional<bool> claimHeld; // the verdict on its claim, as last judged (none: not yet)
        bool aliveWhenTold = false;    // its process lived when the server told of it
        // Its process seen alive, or its connection held by a live process,
        // at the reads since it began capturing.
        bool aliveWhileCapturing = false;
        std::optional<pid_t> believed; // a process of a sandbox its claim was mapped to
    };
    // Where the clients claiming a pid in a sandbox were mapped.
    struct Sandboxed {
        pid_t server = 0;
        std::vector<SandboxClaimant> claimants;
        SandboxMapping mapping;
    };
    struct Held {
        ProcessObject object;
        Clock::time_point seen; // last seen capturing
        bool inLastRead = false;
    };
    struct Reading; // one read, and what it learns on the way

    Record& told(const ServerClient& client, bool bump);
    void look(Record& record);
    std::optional<Connection> newConnection(pid_t server);
    std::optional<pid_t> makerOf(pid_t server, const AcceptedConnection& connection);
    std::optional<pid_t> holderOf(ino_t end);
    void knowConnections(const CapturePicture& picture);
    std::size_t closedConnections(pid_t claimed, pid_t server, const std::vector<std::uint64_t>& claimants);
    std::vector<std::uint64_t> claimants(pid_t claimed, std::uint64_t also = 0) const;
    void judgeAll(pid_t claimed);
    bool judge(Record& record, std::uint64_t number);
    std::vector<pid_t> sandboxed(const Record& record, std::uint64_t number);
    std::vector<pid_t> claimedProcesses(Record& record, std::uint64_t number);
    void forgetGone();

    std::string statedNameOf(const CaptureStream& stream, const CapturePicture& picture) const;
    std::vector<pid_t> answering(const CaptureStream& stream, Reading& reading, std::string& believed);
    std::vector<pid_t> ended(Record& record, pid_t server, bool seenAlive, Reading& reading);
    std::vector<pid_t> goingAway(Source source, pid_t server, Reading& reading);
    const HandedOn& handedOnOf(pid_t server, Reading& reading);
    void readKernel(const KernelEvidence& kernel, pid_t server, Reading& reading);
    void readProcess(pid_t pid, Medium medium, pid_t server, Reading& reading);
    void add(Reading& reading, Source source, pid_t pid, const ProcessObject& with);
    void hold(Reading& reading);
    void lookAgainBy(Clock::time_point at) { lookAgainAt_ = std::min(lookAgainAt_.value_or(at), at); }

    ProcessFacts& facts_;
    Generation& changes_;
    std::map<std::uint64_t, Record> records_;              // by client number
    std::unordered_map<pid_t, Sandboxed> sandboxes_;       // by the pid claimed in a sandbox
    std::map<Source, Clock::time_point> goingAway_;        // since when
    std::map<pid_t, std::vector<ino_t>> knownConnections_; // by pulse server: its own ends as last looked at
    std::vector<pid_t> recentHolders_;                     // of the last connections seen as they appeared
    std::optional<Clock::time_point> walkedAt_;            // the last look into every process
    std::map<std::pair<Source, pid_t>, Held> held_;        // by source and process
    Clock::time_point seenAt_;                             // when the last read was last known to hold
    std::optional<Clock::time_point> lookAgainAt_;
};

} // namespace tarnlow::os
