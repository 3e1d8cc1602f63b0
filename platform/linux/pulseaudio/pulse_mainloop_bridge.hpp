#pragma once

// libpulse's own main loop, run on the caller's thread: waiting while a read
// is answered, and between reads on the main loop, which watches one
// descriptor (an epoll set) that stands for all of the loop's, and a timerfd
// in it for the loop's next timeout.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "event_loop.hpp"

struct pa_mainloop;
struct pollfd;

namespace tarnlow::os {

struct Libpulse;

class PulseMainloopBridge {
public:
    PulseMainloopBridge() = default;
    // The main loop no longer watches the loop, nor calls back for it.
    ~PulseMainloopBridge();
    PulseMainloopBridge(const PulseMainloopBridge&) = delete;
    PulseMainloopBridge& operator=(const PulseMainloopBridge&) = delete;

    // The loop, made at the first call. False when it cannot be made.
    bool setUp(const Libpulse* pulse);
    pa_mainloop* loop() const { return loop_; }

    // While true, the loop blocks in its own poll (a read being answered);
    // otherwise the main loop does the waiting.
    void setWaiting(bool waiting) { waiting_ = waiting; }

    // Descriptors may have been closed and their numbers reused: the set the
    // main loop watches is made afresh.
    void remirror() { remirror_ = true; }

    // Runs the loop until nothing more happens, so that what the main loop
    // watches is the loop's own; bounded, so that a server that floods us
    // cannot keep us here.
    void settle();

    // The main loop wakes at once.
    void wakeSoon() { armTimer(0); }

    // From now on the loop runs on the main loop whenever it has something
    // to do; then onReady is called, after the loop has settled.
    void watchOnMainLoop(std::function<void()> onReady);

private:
    int iterateWithoutWaiting();
    static int poll(pollfd* fds, unsigned long count, int timeoutMs, void* self);
    void mirror(const pollfd* fds, unsigned long count, int timeoutMs);
    void armTimer(int timeoutMs);

    const Libpulse* pulse_ = nullptr;
    pa_mainloop* loop_ = nullptr;
    int events_ = -1; // epoll: what the main loop watches between reads
    int timer_ = -1;  // timerfd in events_: the loop's next timeout
    bool timerArmed_ = false;
    std::vector<std::pair<int, std::uint32_t>> mirrored_; // descriptors in events_, by number
    bool remirror_ = false;                               // descriptors may have been closed and their numbers reused
    bool waiting_ = false;                                // inside a read: the loop may block
    bool watched_ = false;
    EventLoop::Handle loopEvents_; // the main loop's watch on events_
    std::function<void()> onReady_;
};

} // namespace tarnlow::os
