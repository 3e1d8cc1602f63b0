#pragma once

// How long a read waits for a server's answer, the same on every server. A
// busy server is given time for as long as it keeps talking; one that says
// nothing for kSilence, or has not finished by the read's deadline, is hung.
// Out of time, perhaps only because this process was stopped, what the server
// sent meanwhile is read before it is judged silent: past the deadline that is
// one last look, however much comes.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "sound_server.hpp"

namespace tarnlow::os {

class ReadDeadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReadDeadline(Clock::time_point deadline) : deadline_(deadline), quietUntil_(Clock::now() + kSilence) {}

    // Before each look at the server: how long the look may wait for it, in
    // Unit (zero: the last look).
    template <typename Unit>
    int nextWait() {
        now_ = Clock::now();
        const auto left = std::chrono::duration_cast<Unit>(std::min(deadline_, quietUntil_) - now_);
        outOfTime_ = left.count() <= 0;
        return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }

    // After the look: whether the read goes on. heard: the server said
    // something in it, which gives it kSilence more before the deadline;
    // settled: the look did nothing at all (a look that did something
    // without a word from the server, a timer's, is not the last).
    bool goesOn(bool heard, bool settled = true) {
        if (heard && now_ < deadline_) {
            quietUntil_ = Clock::now() + kSilence;
            return true;
        }
        return !(outOfTime_ && (settled || now_ >= deadline_));
    }

    // Whether a read that ended without its answer did so for the server's
    // silence (else: the deadline passed).
    bool silent() const { return now_ < deadline_; }

private:
    Clock::time_point deadline_;
    Clock::time_point quietUntil_;
    Clock::time_point now_;
    bool outOfTime_ = false;
};

} // namespace tarnlow::os
