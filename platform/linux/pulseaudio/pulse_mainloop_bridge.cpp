#include "pulse_mainloop_bridge.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

#include "callback_guard.hpp"
#include "debug_reason.hpp"
#include "pulse_library.hpp"
#include "standard_descriptors.hpp"

namespace tarnlow::os {

namespace {

std::uint32_t epollEvents(short events) {
    std::uint32_t mask = 0;
    if (events & POLLIN) mask |= EPOLLIN;
    if (events & POLLOUT) mask |= EPOLLOUT;
    if (events & POLLPRI) mask |= EPOLLPRI;
    return mask;
}

} // namespace

PulseMainloopBridge::~PulseMainloopBridge() {
    // The main loop must not watch, nor call back for, a loop that is gone.
    loopEvents_.reset();
    if (loop_) pulse_->mainloop_free(loop_);
    for (int fd : {events_, timer_})
        if (fd >= 0) close(fd);
}

bool PulseMainloopBridge::setUp(const Libpulse* pulse) {
    if (loop_) return true;
    pulse_ = pulse;
    // Before the loop opens its first descriptor.
    keepStandardDescriptorsOpen();
    if (events_ < 0) {
        events_ = epoll_create1(EPOLL_CLOEXEC);
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        epoll_event timer{};
        timer.events = EPOLLIN;
        timer.data.fd = timer_;
        if (events_ < 0 || timer_ < 0 || epoll_ctl(events_, EPOLL_CTL_ADD, timer_, &timer) != 0) {
            debugReason("pulseaudio: the descriptors that bridge the loop to the main loop cannot be made");
            for (int* fd : {&events_, &timer_}) {
                if (*fd >= 0) close(*fd);
                *fd = -1;
            }
            return false;
        }
    }
    loop_ = pulse_->mainloop_new();
    if (!loop_) {
        debugReason("pulseaudio: libpulse cannot make a main loop");
        return false;
    }
    pulse_->mainloop_set_poll_func(loop_, &PulseMainloopBridge::poll, this);
    return true;
}

int PulseMainloopBridge::iterateWithoutWaiting() {
    const int dispatched = pulse_->mainloop_prepare(loop_, -1) < 0 || pulse_->mainloop_poll(loop_) < 0
                               ? -1
                               : pulse_->mainloop_dispatch(loop_);
    rethrowKept();
    return dispatched;
}

void PulseMainloopBridge::settle() {
    // Until nothing more happens, so that the descriptors and the timeout the
    // main loop watches are the loop's own; bounded, so that a server that
    // floods us cannot keep us here.
    int dispatched = 0;
    for (int i = 0; i < 64 && (dispatched = iterateWithoutWaiting()) > 0; ++i) {}
    if (dispatched > 0) armTimer(0); // more to do: come back at once
}

void PulseMainloopBridge::watchOnMainLoop(std::function<void()> onReady) {
    if (watched_ || events_ < 0) return;
    watched_ = true;
    onReady_ = std::move(onReady);
    loopEvents_ = mainLoop().watchReadable(events_, [this] {
        if (!loop_) return;
        settle();
        if (onReady_) onReady_();
    });
}

int PulseMainloopBridge::poll(pollfd* fds, unsigned long count, int timeoutMs, void* data) {
    auto* self = static_cast<PulseMainloopBridge*>(data);
    if (self->waiting_) return ::poll(fds, count, timeoutMs);
    // Between reads the main loop does the waiting, on what the loop would
    // have waited for.
    guarded([&] { self->mirror(fds, count, timeoutMs); });
    return ::poll(fds, count, 0);
}

void PulseMainloopBridge::mirror(const pollfd* fds, unsigned long count, int timeoutMs) {
    std::vector<std::pair<int, std::uint32_t>> wanted;
    for (unsigned long i = 0; i < count; ++i) {
        if (fds[i].fd < 0) continue;
        // One descriptor watched twice is one entry in the set.
        auto same =
            std::find_if(wanted.begin(), wanted.end(), [&](const auto& entry) { return entry.first == fds[i].fd; });
        if (same != wanted.end())
            same->second |= epollEvents(fds[i].events);
        else
            wanted.emplace_back(fds[i].fd, epollEvents(fds[i].events));
    }
    std::sort(wanted.begin(), wanted.end());
    if (remirror_) {
        // A descriptor closed already has left the set by itself: a failure here is no matter.
        for (const auto& [fd, events] : mirrored_) epoll_ctl(events_, EPOLL_CTL_DEL, fd, nullptr);
        mirrored_.clear();
        remirror_ = false;
    }
    if (wanted != mirrored_) {
        // Gone from the loop: a descriptor already closed has left the set by itself.
        for (const auto& [fd, events] : mirrored_)
            if (!std::binary_search(wanted.begin(), wanted.end(), std::pair(fd, events),
                                    [](const auto& a, const auto& b) { return a.first < b.first; }))
                epoll_ctl(events_, EPOLL_CTL_DEL, fd, nullptr);
        for (const auto& [fd, events] : wanted) {
            auto known = std::lower_bound(mirrored_.begin(), mirrored_.end(), std::pair(fd, 0u),
                                          [](const auto& a, const auto& b) { return a.first < b.first; });
            epoll_event event{};
            event.events = events;
            event.data.fd = fd;
            // A number reused since it was mirrored is in the set already, or
            // not any more: the other way then.
            bool watched = true;
            if (known == mirrored_.end() || known->first != fd) {
                watched = epoll_ctl(events_, EPOLL_CTL_ADD, fd, &event) == 0 ||
                          (errno == EEXIST && epoll_ctl(events_, EPOLL_CTL_MOD, fd, &event) == 0);
            } else if (known->second != events) {
                watched = epoll_ctl(events_, EPOLL_CTL_MOD, fd, &event) == 0 ||
                          (errno == ENOENT && epoll_ctl(events_, EPOLL_CTL_ADD, fd, &event) == 0);
            }
            // Unwatched, libpulse's loop would not run between reads.
            if (!watched) throw std::system_error(errno, std::generic_category(), "libpulse's loop cannot be watched");
        }
        mirrored_ = std::move(wanted);
    }
    armTimer(timeoutMs);
}

void PulseMainloopBridge::armTimer(int timeoutMs) {
    if (timeoutMs < 0 && !timerArmed_) return;
    itimerspec when{};
    if (timeoutMs >= 0) {
        // A zero time would disarm it: the soonest is a nanosecond.
        when.it_value.tv_sec = timeoutMs / 1000;
        when.it_value.tv_nsec = timeoutMs % 1000 * 1000000L;
        if (timeoutMs == 0) when.it_value.tv_nsec = 1;
    }
    // Setting it also clears an expiry not yet read.
    if (timerfd_settime(timer_, 0, &when, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "libpulse's loop cannot be given its timeout");
    timerArmed_ = timeoutMs >= 0;
}

} // namespace tarnlow::os
