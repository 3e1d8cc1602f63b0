// The Linux event loop, each test with a loop of its own.

#include "epoll_loop.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using tarnlow::EventLoop;
using tarnlow::os::EpollLoop;

namespace {

// Both ends are non-blocking, so drain() ends with a failed read once the pipe is empty instead of
// hanging the test.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() {
        for (int fd : fds) close(fd);
    }
    void write(char c = 'x') const { EXPECT_EQ(::write(fds[1], &c, 1), 1); }
    void drain() const {
        char scratch[64];
        while (::read(fds[0], scratch, sizeof scratch) > 0) {}
    }
};

// Runs rounds until done() or a generous limit; the limit only stops a broken loop.
template <typename Done>
void runUntil(EpollLoop& loop, Done done) {
    // The limit is checked between rounds only, so a callback that never returns is not stopped by
    // it.
    const auto limit = EventLoop::Clock::now() + 30s;
    while (!done() && EventLoop::Clock::now() < limit) loop.runOnce(100);
}

TEST(EpollLoop, DescriptorsRunBeforeTimersAndCancelledOnesRunNoMore) {
    EpollLoop loop;
    Pipe pipe;
    std::vector<std::string> ran;
    // The timer is registered first and expected last, so the order must come from the loop and
    // not from registration.
    EventLoop::Handle timer = loop.soon([&] { ran.push_back("timer"); });
    EventLoop::Handle watch = loop.watchReadable(pipe.fds[0], [&] {
        pipe.drain();
        ran.push_back("fd");
    });
    // Written before the first round, so that descriptor and timer are both due in it.
    pipe.write();
    runUntil(loop, [&] { return ran.size() >= 2; });
    EXPECT_EQ(ran, (std::vector<std::string>{"fd", "timer"}));

    // The pipe gets a fresh byte after the reset, so a result of 0 means the watch is gone, not
    // that nothing was readable.
    watch.reset();
    pipe.write();
    EXPECT_EQ(loop.runOnce(50), 0);
    EXPECT_EQ(ran.size(), 2u);
}

TEST(EpollLoop, RepeatsAndRunsOnceAfterADelay) {
    EpollLoop loop;
    int every = 0, once = 0;
    auto repeating = loop.every(5ms, [&] { ++every; });
    auto delayed = loop.after(5ms, [&] { ++once; });
    // The third repeat is due about 15 ms in, well after the single run at 5 ms, so a delayed
    // function that wrongly repeated would have had time to show.
    runUntil(loop, [&] { return every >= 3; });
    EXPECT_GE(every, 3);
    EXPECT_EQ(once, 1);
}

TEST(EpollLoop, AFunctionMayCancelItselfAndOthersInTheSameRound) {
    EpollLoop loop;
    Pipe pipe;
    int first = 0, second = 0;
    // Declared ahead of the callbacks, which capture both by reference and reset even the handle
    // of the function now running.
    EventLoop::Handle a, b;
    // Both are ready in one round; whichever runs first cancels both.
    a = loop.watchReadable(pipe.fds[0], [&] {
        ++first;
        a.reset();
        b.reset();
    });
    b = loop.watchReadable(pipe.fds[0], [&] {
        ++second;
        a.reset();
        b.reset();
    });
    pipe.write();
    runUntil(loop, [&] { return first + second > 0; });
    EXPECT_EQ(first + second, 1);
    // Neither callback drains the pipe, so it is still readable here and a surviving watch would
    // run.
    EXPECT_EQ(loop.runOnce(20), 0);
}

// A timer with leeway has no wake of its own while another comes in its span:
// it runs in that round, after what woke the loop; never before its span.
TEST(EpollLoop, ATimerWithLeewayRunsWithAnotherWakeInItsSpan) {
    EpollLoop loop;
    Pipe pipe;
    std::vector<std::string> ran;
    const auto start = EventLoop::Clock::now();
    auto lenient = loop.after(20ms, 30s, [&] { ran.push_back("lenient"); });
    auto watch = loop.watchReadable(pipe.fds[0], [&] {
        pipe.drain();
        ran.push_back("fd");
    });
    pipe.write(); // before the span: the lenient timer waits
    EXPECT_EQ(loop.runOnce(-1), 1);
    EXPECT_EQ(ran, (std::vector<std::string>{"fd"}));
    auto wake = loop.after(40ms, [&] { ran.push_back("timer"); });
    EXPECT_EQ(loop.runOnce(-1), 2); // one wake, both run
    EXPECT_EQ(ran, (std::vector<std::string>{"fd", "timer", "lenient"}));
    EXPECT_GE(EventLoop::Clock::now() - start, 20ms);
    pipe.write(); // it ran once
    EXPECT_EQ(loop.runOnce(-1), 1);
    EXPECT_EQ(ran.size(), 4u);
}

// With nothing else to wake it, the span's end does; one cancelled runs never
// and no longer ends a wait.
TEST(EpollLoop, ATimerWithLeewayRunsAtItsSpansEndWhenNothingElseWakes) {
    EpollLoop loop;
    int runs = 0, cancelledRuns = 0;
    const auto start = EventLoop::Clock::now();
    auto lenient = loop.after(5ms, 10ms, [&] { ++runs; });
    auto cancelled = loop.after(0ms, 1ms, [&] { ++cancelledRuns; });
    cancelled.reset();
    runUntil(loop, [&] { return runs > 0; });
    EXPECT_EQ(runs, 1);
    EXPECT_GE(EventLoop::Clock::now() - start, 5ms);
    EXPECT_EQ(loop.runOnce(30), 0);
    EXPECT_EQ(cancelledRuns, 0);
}

TEST(EpollLoop, ARegularFileIsAlwaysReadable) {
    EpollLoop loop;
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int runs = 0;
    // epoll refuses regular files with EPERM, so the loop has to report this descriptor as ready
    // by itself.
    auto watch = loop.watchReadable(fd, [&] { ++runs; });
    EXPECT_EQ(loop.runOnce(-1), 1); // without waiting
    EXPECT_EQ(runs, 1);
    watch.reset();
    close(fd);
}

} // namespace
