#pragma once

// Who holds the sound server's shared memory, watched while a capture source
// runs (its audio passes through that memory), and only then: with none
// running, nothing here costs anything.
//
// A look at every process (memory_look) comes as capture starts, and every
// kLookEvery while it runs, on the main loop between polls. A holder that
// nothing accounts for is looked at again kConfirmAfter later (a client
// between connecting and its link, or a process between fork and exec, holds
// memory for a moment), and reported from then on under its own name, until a
// look finds it no more or it ends. Between looks, an open of one of the
// daemon's memfds through /proc (reopen_watch) is reported at once, under the
// server's name: whoever opened it cannot be told.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "capture_picture.hpp"
#include "event_loop.hpp"
#include "generation.hpp"
#include "process_facts.hpp"
#include "reopen_watch.hpp"
#include "sound_server.hpp"

namespace tarnlow::os::memory {

class ServerMemoryView {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kLookEvery = std::chrono::seconds(10);
    static constexpr Clock::duration kConfirmAfter = std::chrono::seconds(2);
    // A look may come this much early or late: with the tool's poll, which
    // comes every 2 s, rather than in a wake of its own.
    static constexpr Clock::duration kSlack = std::chrono::seconds(1);

    // changed: called on the main loop when what it reports has changed;
    // changes: bumped whenever it does.
    ServerMemoryView(Generation& changes, std::function<void()> changed)
        : changes_(changes), changed_(std::move(changed)) {}

    // At every read, with the server's picture (null: none) and the server:
    // starts watching when a capture source runs, stops when none does.
    void follow(const CapturePicture* picture, SoundServer* server, ProcessFacts& facts);
    // The holders reported, and whether the last read saw an open of the
    // daemon's memory through /proc (the server is reported then).
    const std::vector<pid_t>& holders() const { return holders_; }
    bool openedSeen() const { return openedSeen_; }

private:
    void start();
    void stop();
    // Looks at every process, or at the suspects only.
    void look(bool confirming);
    // A look delay from now, give or take kSlack.
    EventLoop::Handle lookAbout(Clock::duration delay, bool confirming);
    void opened();

    Generation& changes_;
    std::function<void()> changed_;
    SoundServer* server_ = nullptr;
    bool running_ = false;
    std::optional<Clock::time_point> lookedAt_; // the last look at every process
    EventLoop::Handle lookTimer_, confirmTimer_, watchHandle_;
    std::vector<pid_t> suspects_; // found once, to be looked at again
    std::vector<pid_t> holders_;  // reported
    ReopenWatch reopenWatch_;
    bool openedSince_ = false; // an open since the last read
    bool openedSeen_ = false;  // one seen by the last read
};

} // namespace tarnlow::os::memory
