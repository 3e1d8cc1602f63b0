#pragma once

// The project's event loop: one thread, which runs what is registered with it
// when its descriptor is readable or its time has come. The tool and the
// platform layers register through this interface only; each platform has its
// own implementation (Linux: epoll and timerfd, platform/linux/event_loop;
// macOS: libdispatch's main queue, platform/macos). It is not in the core's
// public headers because the library's callers never see a loop.
//
// What the system refuses the loop itself (a descriptor for a timer, a wait)
// is thrown as std::system_error, from a registration or from runForever():
// nothing can be watched without it, and the caller ends as a failed read does.

#include <chrono>
#include <functional>
#include <memory>

namespace tarnlow {

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;

    // A registration. Destroying it cancels it: its function runs no more
    // from then on, even when this happens inside that very function. A
    // registration must not outlive the loop it was made with.
    class Registration {
    public:
        virtual ~Registration() = default;
    };
    using Handle = std::unique_ptr<Registration>;

    virtual ~EventLoop() = default;

    // Runs ready() whenever fd is readable (or at its end). A descriptor that
    // cannot be waited on (a regular file) counts as always readable.
    [[nodiscard]] virtual Handle watchReadable(int fd, std::function<void()> ready) = 0;
    // Runs run() every interval, the first time one interval from now; missed
    // times run once.
    [[nodiscard]] virtual Handle every(Clock::duration interval, std::function<void()> run) = 0;
    // Runs run() once, delay from now (at once when delay is not positive).
    [[nodiscard]] virtual Handle after(Clock::duration delay, std::function<void()> run) = 0;
    // Runs run() once, between delay and delay + leeway from now: with what
    // else wakes the loop in that span (a timer, a descriptor), so that it
    // costs no wake of its own when anything does; at the span's end when
    // nothing has.
    [[nodiscard]] virtual Handle after(Clock::duration delay, Clock::duration leeway, std::function<void()> run) = 0;
    // Runs run() once, as soon as the loop gets to it.
    [[nodiscard]] Handle soon(std::function<void()> run) { return after(Clock::duration::zero(), std::move(run)); }

    // Serves the registrations on the calling thread; never returns.
    [[noreturn]] virtual void runForever() = 0;
};

// The loop of the program's main thread, made at the first call.
EventLoop& mainLoop();

} // namespace tarnlow
