#include "main_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

struct dispatch_source_type_s {
    bool timer;
};
const dispatch_source_type_s tarnlow_dispatch_source_type_read{false};
const dispatch_source_type_s tarnlow_dispatch_source_type_timer{true};

struct dispatch_queue_s {};

namespace {

dispatch_queue_s mainQueue;
// The tool's own sources are never cancelled; the platform layer's may be.
std::vector<std::unique_ptr<dispatch_source_s>> sources;
// Resumed sources are watched by one epoll instance, so that a wake costs the
// same however many descriptors are watched. A descriptor epoll cannot watch
// (a regular file, /dev/null) is always ready, as poll(2) would have it.
int epollFd = -1;
std::vector<dispatch_source_s*> alwaysReady;
bool anyCancelled = false;

void watch(dispatch_source_s* source) {
    if (epollFd < 0) {
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd < 0) std::abort();
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = source;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, source->fd, &event) != 0) alwaysReady.push_back(source);
}

// The extra run of the repeating timers: a one-shot timerfd, and its deadline
// while armed.
dispatch_source_s* soon = nullptr;
std::uint64_t soonDeadline = 0;

void disarmSoon() {
    if (!soon || soonDeadline == 0) return;
    itimerspec off{};
    timerfd_settime(soon->fd, 0, &off, nullptr);
    soonDeadline = 0;
}

void runRepeatingTimers(void*) {
    soonDeadline = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        dispatch_source_s* source = sources[i].get();
        if (source->repeating && source->resumed && source->handler) source->handler(source->context);
    }
}

std::uint64_t monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * NSEC_PER_SEC + std::uint64_t(now.tv_nsec);
}

timespec toTimespec(std::uint64_t ns) {
    return {static_cast<time_t>(ns / NSEC_PER_SEC), static_cast<long>(ns % NSEC_PER_SEC)};
}

} // namespace

dispatch_queue_t dispatch_get_main_queue() { return &mainQueue; }

// A closed standard descriptor must stay closed to everyone else: standard
// output would be written, or standard input watched and read, in the place of
// whatever took its number. /dev/null reads as end of input, as the closed one
// did.
void tarnlow_keep_standard_descriptors_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, std::uintptr_t handle, std::uintptr_t,
                                         dispatch_queue_t) {
    // What the queue opens (its epoll instance, timers) must not take a closed
    // standard descriptor's number.
    tarnlow_keep_standard_descriptors_open();
    auto source = std::make_unique<dispatch_source_s>();
    source->timer = type->timer;
    if (source->timer) {
        source->fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (source->fd < 0) std::abort();
    } else {
        source->fd = static_cast<int>(handle);
    }
    sources.push_back(std::move(source));
    return sources.back().get();
}

void dispatch_set_context(dispatch_object_t object, void* context) { object->context = context; }

void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler) {
    source->handler = handler;
}

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
    std::uint64_t base = when == DISPATCH_TIME_NOW ? monotonicNow() : when;
    return base + static_cast<std::uint64_t>(delta);
}

void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, std::uint64_t interval,
                               std::uint64_t) {
    // No leeway: the timer fires at its deadlines exactly, as timerfd does.
    itimerspec schedule{toTimespec(interval), toTimespec(start == 0 ? 1 : start)};
    timerfd_settime(source->fd, TFD_TIMER_ABSTIME, &schedule, nullptr);
    source->repeating = interval > 0;
}

void tarnlow_dispatch_timers_soon(std::uint64_t delayNs) {
    const std::uint64_t deadline = monotonicNow() + delayNs;
    if (!soon) {
        soon = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, &mainQueue);
        soon->handler = runRepeatingTimers;
        dispatch_resume(soon);
    }
    if (soonDeadline != 0 && soonDeadline <= deadline) return;
    itimerspec once{{}, toTimespec(deadline)};
    timerfd_settime(soon->fd, TFD_TIMER_ABSTIME, &once, nullptr);
    soonDeadline = deadline;
}

void dispatch_resume(dispatch_object_t object) {
    auto* source = static_cast<dispatch_source_s*>(object);
    if (source->resumed) return;
    source->resumed = true;
    watch(source);
}

void dispatch_source_cancel(dispatch_source_t source) {
    if (source->cancelled) return;
    source->cancelled = true;
    anyCancelled = true;
    if (source->resumed) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, source->fd, nullptr);
        std::erase(alwaysReady, source);
    }
}

void dispatch_main() {
    std::vector<epoll_event> events(16);
    std::vector<dispatch_source_s*> ready;
    for (;;) {
        ready.clear();
        if (anyCancelled) {
            std::erase_if(sources, [](const auto& source) { return source->cancelled; });
            anyCancelled = false;
        }
        if (epollFd < 0) std::abort(); // nothing to wait for
        int n = epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), alwaysReady.empty() ? -1 : 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        // Handlers may add sources; collect the ready ones first. Timers come
        // last, so that what the descriptors tell (a server's events, a
        // process's end) is known to the poll they run.
        for (bool timers : {false, true}) {
            for (int i = 0; i < n; ++i)
                if (auto* source = static_cast<dispatch_source_s*>(events[i].data.ptr); source->timer == timers)
                    ready.push_back(source);
            for (auto* source : alwaysReady)
                if (source->timer == timers) ready.push_back(source);
        }
        if (static_cast<std::size_t>(n) == events.size()) events.resize(events.size() * 2);
        for (auto* source : ready) {
            if (source->cancelled) continue;
            if (source->timer) {
                std::uint64_t expirations = 0; // missed deadlines coalesce into one call
                if (read(source->fd, &expirations, sizeof expirations) != sizeof expirations) continue;
                if (source->repeating) disarmSoon(); // this run covers what the extra one would have
            }
            if (source->handler) source->handler(source->context);
        }
    }
}
