// The event loop on macOS: libdispatch's main queue, served by dispatch_main().

#include <algorithm>
#include <cstdint>
#include <dispatch/dispatch.h>

#include "event_loop.hpp"

namespace tarnlow {

namespace {

// One dispatch source and the function it runs. Cancelling the source stops
// its handler from being called again; the function is freed by the source's
// cancel handler, after any run of it has returned.
class DispatchRegistration final : public EventLoop::Registration {
public:
    DispatchRegistration(dispatch_source_t source, std::function<void()> run)
        : source_(source), state_(new State{std::move(run), source}) {
        dispatch_set_context(source_, state_);
        dispatch_source_set_event_handler_f(source_, &DispatchRegistration::fire);
        dispatch_source_set_cancel_handler_f(source_, &DispatchRegistration::release);
        dispatch_resume(source_);
    }
    ~DispatchRegistration() override { dispatch_source_cancel(source_); }

private:
    struct State {
        std::function<void()> run;
        dispatch_source_t source;
    };
    static void fire(void* context) { static_cast<State*>(context)->run(); }
    static void release(void* context) {
        auto* state = static_cast<State*>(context);
        dispatch_release(state->source);
        delete state;
    }

    dispatch_source_t source_;
    State* state_; // the source's until its cancel handler frees it
};

std::int64_t nanoseconds(EventLoop::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

class DispatchLoop final : public EventLoop {
public:
    Handle watchReadable(int fd, std::function<void()> ready) override {
        auto source =
            dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, static_cast<uintptr_t>(fd), 0, dispatch_get_main_queue());
        return std::make_unique<DispatchRegistration>(source, std::move(ready));
    }

    Handle every(Clock::duration interval, std::function<void()> run) override {
        return timer(interval, nanoseconds(interval), 0, std::move(run));
    }

    Handle after(Clock::duration delay, std::function<void()> run) override {
        return timer(delay, 0, 0, std::move(run));
    }

    // The system coalesces a timer with others within its leeway.
    Handle after(Clock::duration delay, Clock::duration leeway, std::function<void()> run) override {
        return timer(delay, 0, std::max<std::int64_t>(nanoseconds(leeway), 0), std::move(run));
    }

    [[noreturn]] void runForever() override { dispatch_main(); }

private:
    static Handle timer(Clock::duration first, std::int64_t interval, std::int64_t leeway, std::function<void()> run) {
        auto source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
        const auto start = dispatch_time(DISPATCH_TIME_NOW, std::max<std::int64_t>(nanoseconds(first), 0));
        // No interval: once only.
        dispatch_source_set_timer(source, start,
                                  interval > 0 ? static_cast<std::uint64_t>(interval) : DISPATCH_TIME_FOREVER,
                                  static_cast<std::uint64_t>(leeway));
        return std::make_unique<DispatchRegistration>(source, std::move(run));
    }
};

} // namespace

EventLoop& mainLoop() {
    static auto* loop = new DispatchLoop();
    return *loop;
}

} // namespace tarnlow
