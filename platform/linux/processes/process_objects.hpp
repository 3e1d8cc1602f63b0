#pragma once

// From who owns the capturing streams to the processes that are reported, and
// their names: the same for every sound server.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "capture_picture.hpp"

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
    virtual bool alive(pid_t pid) = 0;
};

// The facts of the running system, read afresh each time.
ProcessFacts& systemProcessFacts();

// Tells when a process ends.
class ProcessEnds {
public:
    virtual ~ProcessEnds() = default;
    // Watches pid until it ends, then calls ended once (on the main queue).
    // False when it cannot be watched.
    virtual bool watch(pid_t pid, std::function<void()> ended) = 0;
    virtual void unwatch(pid_t pid) = 0;
    // Whether a watched process has ended already, its end not yet told (a
    // zombie, which signals still reach, has ended).
    virtual bool ended(pid_t) { return false; }
};

// Watches with a pidfd in the main queue's poll set: it is readable once its
// process has ended, and it never stands for another process with the same pid.
ProcessEnds& mainQueueProcessEnds();

// The same facts, kept while the process they describe lives: what a process
// is does not change under it (a pid handed to a new process is a new
// process). The number of connections is never kept.
class KeptProcessFacts final : public ProcessFacts {
public:
    KeptProcessFacts(ProcessFacts& source, ProcessEnds& ends) : source_(source), ends_(ends) {}
    ~KeptProcessFacts() override;
    KeptProcessFacts(const KeptProcessFacts&) = delete;
    KeptProcessFacts& operator=(const KeptProcessFacts&) = delete;

    // Forgets the processes nobody asked about since the last call (those
    // that end are forgotten as they end).
    void forgetUnasked();
    // Changes whenever a kept process ends or a process cannot be kept: what
    // was learnt from the facts may no longer hold.
    std::uint64_t generation() const { return generation_; }

    std::optional<std::string> executableName(pid_t pid) override;
    std::optional<std::string> commandName(pid_t pid) override;
    pid_t responsible(pid_t pid) override;
    std::string applicationId(pid_t pid) override;
    std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peer) override;
    bool alive(pid_t pid) override;

private:
    struct Kept {
        bool asked = true;
        std::optional<std::optional<std::string>> executableName, commandName;
        std::optional<pid_t> responsible;
        std::optional<std::string> applicationId;
    };
    // The process's entry; nothing when it cannot be watched (it has ended,
    // or cannot be held here).
    Kept* kept(pid_t pid);

    ProcessFacts& source_;
    ProcessEnds& ends_;
    std::unordered_map<pid_t, Kept> kept_;
    std::uint64_t generation_ = 0;
};

struct ProcessObject {
    pid_t pid = 0;
    std::string believedBinary; // what a pulse client said it runs, when that was believed
};

// A pulse client's pid is only what it says. It is believed when the claimed
// process runs the binary it names and holds a connection to the pulse server
// for every client that claims to be it: so one client cannot pass for
// another process (to be hidden with it) unless that process lets it.
// Verdicts are kept while what they rest on stays the same; a check that could
// not be made is made again next time.
class Claims {
public:
    bool holds(const StreamOwner& owner, const std::vector<PulseClaim>& claims, ProcessFacts& facts);
    // Whether the client's claim held at some time while it was connected.
    bool heldBefore(std::uint64_t client) const { return believed_.count(client) != 0; }
    // Forgets what it knew of clients that have gone and pids nobody claims.
    void keepOnly(const std::vector<PulseClaim>& claims);

private:
    struct Verdict {
        pid_t pulseServer = 0;
        std::vector<std::uint64_t> clients; // every client claiming the pid
        bool holds = false;
    };
    std::map<std::pair<pid_t, std::string>, Verdict> verdicts_;
    std::unordered_map<std::uint64_t, pid_t> believed_;
};

// Turns a picture into the processes to report, one object per process, by
// pid. A stream whose owner cannot be believed goes to the server that
// carries it: mislabelled, never hidden. A process that has exited is never
// reported: the stream of a client whose process ended is taken for a client
// going away, and left out for a moment; if it is still there after that, its
// connection lives on without that process (handed on), and the stream is the
// server's to answer for.
//
// A process seen capturing stays reported for kHold after it was last seen,
// for as long as it lives: one that captures in bursts, each seen, stays in
// the set instead of coming and going with each burst. What is held is a
// client's stream under the process it was reported by: a client now
// reported by another process is not held under the one before.
class ProcessObjects {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kGoingAway = std::chrono::seconds(2);
    static constexpr Clock::duration kHold = std::chrono::seconds(1);

    std::map<pid_t, ProcessObject> read(const CapturePicture& picture, ProcessFacts& facts,
                                        Clock::time_point now = Clock::now());
    // The last objects read still hold at now: the picture has not changed.
    void stillSeen(Clock::time_point now) { seenAt_ = now; }
    // When the objects are to be read again although nothing changes: a
    // stream left out as going away, or a held process whose hold ends.
    std::optional<Clock::time_point> lookAgainAt() const { return lookAgainAt_; }

private:
    struct Held {
        ProcessObject object;
        Clock::time_point seen; // last seen capturing
        bool inLastRead = false;
    };
    // Adds the processes held from earlier reads; seen: the clients (0: the
    // server's own streams) that the objects were read from, by process.
    void hold(std::map<pid_t, ProcessObject>& objects, const std::vector<std::pair<std::uint64_t, pid_t>>& seen,
              ProcessFacts& facts, Clock::time_point now);
    void lookAgainBy(Clock::time_point at) { lookAgainAt_ = std::min(lookAgainAt_.value_or(at), at); }

    Claims claims_;
    std::unordered_map<std::uint64_t, Clock::time_point> goingAway_; // by client, since when
    std::map<std::pair<std::uint64_t, pid_t>, Held> held_; // by client and process
    Clock::time_point seenAt_; // when the last objects read were last known to hold
    std::optional<Clock::time_point> lookAgainAt_;
};

// The name a process is reported by: its executable's name, else what it was
// believed to run, else its command name, else its pid. Never empty; none
// for a process that has ended since the list was read.
std::optional<std::string> processName(const ProcessObject& process, ProcessFacts& facts);

} // namespace tarnlow::os
