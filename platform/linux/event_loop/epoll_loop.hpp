#pragma once

// The event loop on Linux: one epoll instance, so that a wake costs the same
// however many descriptors are watched, and a timerfd per timer. A timer with
// leeway has no descriptor: it runs at the first wake in its span, and the
// wait ends at the span's end at the latest. Any number of loops may exist
// (the unit tests make their own); mainLoop() is one of them.

#include <cstdint>
#include <memory>
#include <vector>

#include "event_loop.hpp"

namespace tarnlow::os {

class EpollLoop final : public EventLoop {
public:
    EpollLoop();
    ~EpollLoop() override;
    EpollLoop(const EpollLoop&) = delete;
    EpollLoop& operator=(const EpollLoop&) = delete;

    Handle watchReadable(int fd, std::function<void()> ready) override;
    Handle every(Clock::duration interval, std::function<void()> run) override;
    Handle after(Clock::duration delay, std::function<void()> run) override;
    Handle after(Clock::duration delay, Clock::duration leeway, std::function<void()> run) override;
    [[noreturn]] void runForever() override;

    // Waits at most timeoutMs (forever when negative; less when a timer with
    // leeway comes to its span's end sooner) for something to be ready, and
    // runs what is: descriptors first, then timers (those with leeway whose
    // span has begun last), so that what the descriptors tell (a server's
    // events, a process's end) is known to the timers' functions. Returns the
    // number of functions run.
    int runOnce(int timeoutMs);

    struct Entry;

private:
    Handle add(int fd, bool timer, std::function<void()> run);
    void cancel(Entry* entry);
    int waitMs(int timeoutMs) const;

    int epollFd_ = -1;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<Entry*> alwaysReady_; // descriptors epoll cannot watch (a regular file, /dev/null)
    std::vector<Entry*> lenient_;     // timers with leeway, not run yet
    bool anyCancelled_ = false;
};

} // namespace tarnlow::os
