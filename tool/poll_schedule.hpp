#pragma once

// When the tool polls besides its regular interval: the platform may tell of a
// change, or ask for a poll at a time of its own. Pure: times are given, and
// the caller arms (or cancels) one timer as told.

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace tarnlow {

class PollSchedule {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    // After a change the platform tells of, the next poll comes this soon, so
    // that a burst of changes is read once; and polls come at most this often.
    static constexpr std::chrono::milliseconds kSettle{30};
    static constexpr std::chrono::milliseconds kSpacing{100};

    // A poll begins (the regular one or the extra one): an extra poll still to
    // come is moot. True when there was one: its timer is to be cancelled.
    bool pollBegins() {
        polling_ = true;
        const bool dropped = extra_.has_value();
        extra_.reset();
        return dropped;
    }

    // The poll has read the platform, at now. The time to arm the extra poll
    // at, when a request made during the poll asks for one.
    std::optional<Time> pollEnds(Time now) {
        polling_ = false;
        lastRead_ = now;
        const auto held = std::exchange(held_, std::nullopt);
        return held ? pollAt(*held) : std::nullopt;
    }

    // The platform told of a change at now. During a poll nothing: what the
    // platform says meanwhile is in what the poll reads.
    std::optional<Time> changed(Time now) { return polling_ ? std::nullopt : pollAt(now + kSettle); }

    // The platform asks for a poll at `at`; it comes no sooner than kSpacing
    // after the last read. The time to (re)arm the extra poll at, or nothing
    // when an earlier request stands (or the poll now running will decide).
    std::optional<Time> pollAt(Time at) {
        if (polling_) {
            held_ = held_ ? std::min(*held_, at) : at;
            return std::nullopt;
        }
        at = std::max(at, lastRead_ + kSpacing);
        if (extra_ && *extra_ <= at) return std::nullopt;
        extra_ = at;
        return at;
    }

    std::optional<Time> extra() const { return extra_; }

private:
    bool polling_ = false;
    Time lastRead_{};
    std::optional<Time> extra_; // the extra poll armed
    std::optional<Time> held_;  // asked for during the poll now running
};

} // namespace tarnlow
