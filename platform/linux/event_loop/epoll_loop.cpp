#include "epoll_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

#include "standard_descriptors.hpp"

namespace tarnlow::os {

struct EpollLoop::Entry {
    int fd = -1; // the watched descriptor, or the timer's timerfd (none for a timer with leeway)
    bool timer = false;
    bool ownsFd = false;
    bool cancelled = false;
    std::function<void()> run;
    Clock::time_point from{}, until{}; // a timer with leeway: its span
};

namespace {

class EntryHandle final : public EventLoop::Registration {
public:
    EntryHandle(EpollLoop::Entry* entry, std::function<void(EpollLoop::Entry*)> cancel)
        : entry_(entry), cancel_(std::move(cancel)) {}
    ~EntryHandle() override { cancel_(entry_); }

private:
    EpollLoop::Entry* entry_;
    std::function<void(EpollLoop::Entry*)> cancel_;
};

timespec toTimespec(EventLoop::Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// A failure of the loop's own system calls leaves nothing to wait with: it is
// thrown, and whoever runs the loop writes the error line (the tool does).
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

int newTimer(EventLoop::Clock::duration first, EventLoop::Clock::duration interval) {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) fail("the event loop cannot make a timer");
    // No leeway: the timer fires at its deadlines exactly. A zero first time
    // would leave the timer disarmed: the shortest one instead.
    itimerspec schedule{toTimespec(interval), toTimespec(std::max(first, EventLoop::Clock::duration(1)))};
    if (timerfd_settime(fd, 0, &schedule, nullptr) != 0) {
        const int error = errno;
        close(fd); // ours, never watched: nothing is lost if this fails
        errno = error;
        fail("the event loop cannot set a timer");
    }
    return fd;
}

} // namespace

EpollLoop::EpollLoop() {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) fail("the event loop cannot be made");
}

EpollLoop::~EpollLoop() {
    // Closing what the loop made cannot fail in a way that matters: nothing waits on them any more.
    for (auto& entry : entries_)
        if (entry->ownsFd) (void)close(entry->fd);
    (void)close(epollFd_);
}

EventLoop::Handle EpollLoop::add(int fd, bool timer, std::function<void()> run) {
    auto entry = std::make_unique<Entry>(Entry{fd, timer, timer, false, std::move(run)});
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = entry.get();
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) alwaysReady_.push_back(entry.get());
    entries_.push_back(std::move(entry));
    return std::make_unique<EntryHandle>(entries_.back().get(), [this](Entry* e) { cancel(e); });
}

EventLoop::Handle EpollLoop::watchReadable(int fd, std::function<void()> ready) {
    return add(fd, false, std::move(ready));
}

EventLoop::Handle EpollLoop::every(Clock::duration interval, std::function<void()> run) {
    return add(newTimer(interval, interval), true, std::move(run));
}

EventLoop::Handle EpollLoop::after(Clock::duration delay, std::function<void()> run) {
    return add(newTimer(delay, {}), true, std::move(run));
}

EventLoop::Handle EpollLoop::after(Clock::duration delay, Clock::duration leeway, std::function<void()> run) {
    const auto now = Clock::now(), from = now + std::max(delay, Clock::duration::zero());
    auto entry = std::make_unique<Entry>(
        Entry{-1, true, false, false, std::move(run), from, from + std::max(leeway, Clock::duration::zero())});
    lenient_.push_back(entry.get());
    entries_.push_back(std::move(entry));
    return std::make_unique<EntryHandle>(entries_.back().get(), [this](Entry* e) { cancel(e); });
}

void EpollLoop::cancel(Entry* entry) {
    // Freed at the start of the next round: its function may be running now.
    entry->cancelled = true;
    anyCancelled_ = true;
    // Its result does not matter: a descriptor closed already has left the
    // set by itself, and a cancelled entry runs no more either way. A timer
    // with leeway has none.
    if (entry->fd >= 0) epoll_ctl(epollFd_, EPOLL_CTL_DEL, entry->fd, nullptr);
    std::erase(alwaysReady_, entry);
    std::erase(lenient_, entry);
    if (entry->ownsFd) {
        close(entry->fd); // the loop's own timer: nothing is lost if this fails
        entry->ownsFd = false;
    }
}

// How long the next wait may last: timeoutMs, or less when a timer with
// leeway comes to its span's end sooner.
int EpollLoop::waitMs(int timeoutMs) const {
    if (!alwaysReady_.empty()) return 0;
    if (lenient_.empty()) return timeoutMs;
    auto until = lenient_.front()->until;
    for (const auto* entry : lenient_) until = std::min(until, entry->until);
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: waking before the span's end would be a wake of its own.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int wait = static_cast<int>(std::min<std::int64_t>(ms, 24 * 3600 * 1000));
    return timeoutMs < 0 ? wait : std::min(wait, timeoutMs);
}

int EpollLoop::runOnce(int timeoutMs) {
    if (anyCancelled_) {
        std::erase_if(entries_, [](const auto& entry) { return entry->cancelled; });
        anyCancelled_ = false;
    }
    epoll_event events[32];
    int n = epoll_wait(epollFd_, events, 32, waitMs(timeoutMs));
    if (n < 0) {
        if (errno == EINTR) return 0;
        fail("the event loop cannot wait");
    }
    // Functions may add and cancel entries; collect the ready ones first.
    std::vector<Entry*> ready;
    for (bool timers : {false, true}) {
        for (int i = 0; i < n; ++i)
            if (auto* entry = static_cast<Entry*>(events[i].data.ptr); entry->timer == timers) ready.push_back(entry);
        for (auto* entry : alwaysReady_)
            if (entry->timer == timers) ready.push_back(entry);
    }
    // Timers with leeway whose span has begun run with this wake, once.
    if (!lenient_.empty()) {
        const auto now = Clock::now();
        for (auto* entry : lenient_)
            if (entry->from <= now) ready.push_back(entry);
        std::erase_if(lenient_, [now](const Entry* entry) { return entry->from <= now; });
    }
    int ran = 0;
    for (auto* entry : ready) {
        if (entry->cancelled) continue;
        if (entry->timer && entry->fd >= 0) {
            std::uint64_t expirations = 0; // missed deadlines coalesce into one run
            if (read(entry->fd, &expirations, sizeof expirations) != sizeof expirations) continue;
        }
        entry->run();
        ++ran;
    }
    return ran;
}

void EpollLoop::runForever() {
    for (;;) runOnce(-1);
}

} // namespace tarnlow::os

namespace tarnlow {

EventLoop& mainLoop() {
    // What the loop opens (its epoll instance, timers) must not take a closed
    // standard descriptor's number. Never destroyed: the process ends by
    // exit(), with registrations alive.
    static auto* loop = (os::keepStandardDescriptorsOpen(), new os::EpollLoop());
    return *loop;
}

} // namespace tarnlow
