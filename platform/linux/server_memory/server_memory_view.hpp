#pragma once

// Who holds the sound server's shared memory, watched while a capture source
// runs (its audio passes through that memory), and only then: with none
// running, nothing here costs anything.
//
// Looks (memory_look) come where what they look for shows itself:
// - a departure (departures.hpp): kSettle after a process's node, link or
//   connection goes, a look at that process and its children, the common way
//   to keep the memory (link, and leave or fork);
// - every process: as capture starts (not more often than kLookEvery), then
//   every kFullLookEvery, and at the next read after an open through /proc:
//   the backstop, for memory handed to processes of no relation; a process
//   that has not run since the last such look is not read again;
// - the daemon (its memfds watched anew) and the holders reported: every
//   kLookEvery while holders are reported or the server has told of a
//   change since the daemon was last read (its memory follows the graph).
// The periodic looks are made in a read that is due anyway, sharing its walk
// of /proc; the others on the main loop between reads. A holder that nothing
// accounts for is looked at again kConfirmAfter later (kConfirmDeparture
// after a departure: a client between connecting and its link, or a process
// between fork and exec, holds memory for a moment), and reported from then
// on under its own name, until a look finds it no more or it ends. Between
// looks, an open of one of the daemon's memfds through /proc (reopen_watch) is
// reported at once, under the server's name: whoever opened it cannot be told.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "capture_picture.hpp"
#include "departures.hpp"
#include "event_loop.hpp"
#include "generation.hpp"
#include "memory_look.hpp"
#include "process_facts.hpp"
#include "reopen_watch.hpp"
#include "sound_server.hpp"

namespace tarnlow::os::memory {

class ServerMemoryView {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kFullLookEvery = std::chrono::seconds(60);
    static constexpr Clock::duration kLookEvery = std::chrono::seconds(10);
    static constexpr Clock::duration kSettle = std::chrono::milliseconds(500);
    static constexpr Clock::duration kConfirmAfter = std::chrono::seconds(2);
    static constexpr Clock::duration kFirstLookAfter = std::chrono::seconds(2); // capture started
    static constexpr Clock::duration kConfirmDeparture = std::chrono::seconds(1);

    // changed: called on the main loop when what it reports has changed
    // between reads; changes: bumped whenever what it reports does.
    ServerMemoryView(Generation& changes, std::function<void()> changed)
        : changes_(changes), changed_(std::move(changed)) {}

    // At every read, with the server's picture (null: none) and the server:
    // starts watching when a capture source runs, stops when none does, and
    // makes the looks that are due.
    void follow(const CapturePicture* picture, SoundServer* server, ProcessFacts& facts);
    // The holders reported, sorted, and whether the last read saw an open of
    // the daemon's memory through /proc (the server is reported then).
    const std::vector<pid_t>& holders() const { return holders_; }
    bool openedSeen() const { return openedSeen_; }

private:
    enum class Kind {
        Every,      // every process
        Reported,   // the daemon and the holders reported
        Confirm,    // the suspects due
        Departures, // the processes of the departures due
    };
    void start();
    void stop();
    // Takes the accounts as they stand; a shrunk one is a departure.
    void followAccounts(const CapturePicture& picture);
    // Looks; notify: tell changed_ when what is reported changes.
    void look(Kind kind, bool notify);
    std::vector<pid_t> toLookAt(Kind kind, Clock::time_point now);
    void learn(Kind kind, const MemoryLook& found, const std::vector<pid_t>& only, Clock::time_point now);
    void arm(EventLoop::Handle& timer, const std::map<pid_t, Clock::time_point>& due, Kind kind);
    void opened();

    struct Known {
        Account account;
        std::optional<std::chrono::nanoseconds> started; // as first seen
    };

    Generation& changes_;
    std::function<void()> changed_;
    SoundServer* server_ = nullptr;
    ProcessFacts* facts_ = nullptr;
    bool running_ = false;
    std::uint64_t followedAt_ = 0;                      // the generation the accounts were last followed at
    std::uint64_t daemonReadAt_ = 0;                    // the generation the daemon's memory was last read at
    std::map<pid_t, Known> known_;                      // each process's account, as last seen
    std::optional<Clock::time_point> lookedAtEvery_;    // the last look at every process
    std::optional<Clock::time_point> everyDue_;         // the next one (none: one is on its way)
    Clock::time_point reportedDue_;                     // the next look at the daemon and the reported
    std::map<pid_t, Clock::time_point> suspects_;       // found once, to be looked at again by then
    std::map<pid_t, Clock::time_point> departures_;     // to be looked at, with their children, by then
    std::map<pid_t, std::chrono::nanoseconds> started_; // of those, when they started
    EventLoop::Handle startTimer_, confirmTimer_, departureTimer_, watchHandle_;
    EarlierLook earlier_;        // what the last look at every process found
    std::vector<pid_t> holders_; // reported
    ReopenWatch reopenWatch_;
    bool openedSince_ = false; // an open since the last read
    bool openedSeen_ = false;  // one seen by the last read
};

} // namespace tarnlow::os::memory
