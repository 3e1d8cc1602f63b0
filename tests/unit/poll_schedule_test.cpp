/*
 * Runs a PollSchedule through a table of short scenarios, feeding it poll begins, poll ends,
 * changes and requests at chosen times. After each step it compares the time the schedule says to
 * arm an extra poll with the expected one. Time is passed in, so nothing here waits.
 */
#include "poll_schedule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using tarnlow::PollSchedule;

namespace {

// One step in a run of the schedule, at a time in ms from the start.
struct Step {
    enum Kind { begin, end, changed, pollAt } kind;
    int at;                 // now (begin, end, changed) or the time asked for (pollAt)
    // Negative stands for no time, so 0 remains usable as an expected time.
    int armed = -1;         // the time the extra poll is armed at by this step; -1: not armed
    bool cancelled = false; // begin: an extra poll still to come was dropped
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

// The offset keeps step time 0 away from a default-constructed time point.
PollSchedule::Time ms(int t) { return PollSchedule::Time{} + 10s + std::chrono::milliseconds(t); }

TEST(PollSchedule, Rules) {
    using S = Step;
    // The expected times follow from a 30 ms settling delay and 100 ms of spacing after a poll
    // ends. A change at 500 gives 530; one at 10 would settle at 40 but waits until 100. Requests
    // at 400 and 10 during a poll ending at 20 keep the earlier, moved to 120.
    const std::vector<Case> cases = {
        {"a change polls once it settles", {{S::begin, 0}, {S::end, 0}, {S::changed, 500, 530}}},
        {"no sooner than the spacing after a read", {{S::begin, 0}, {S::end, 0}, {S::changed, 10, 100}}},
        {"a request is spaced from the read too", {{S::begin, 0}, {S::end, 5}, {S::pollAt, 20, 105}}},
        {"an earlier request stands", {{S::pollAt, 500, 500}, {S::pollAt, 600}, {S::changed, 480}}},
        {"an earlier request replaces a later one", {{S::pollAt, 900, 900}, {S::pollAt, 700, 700}}},
        {"a change during a poll is in what it reads", {{S::begin, 0}, {S::changed, 1}, {S::end, 2}}},
        {"a poll makes the extra poll moot",
         {{S::pollAt, 800, 800}, {S::begin, 300, -1, true}, {S::end, 301}, {S::pollAt, 900, 900}}},
        {"the extra poll itself clears it", {{S::pollAt, 200, 200}, {S::begin, 200, -1, true}, {S::end, 201}}},
        {"a request during a poll is armed at its end, the earliest of them",
         {{S::begin, 0}, {S::pollAt, 400}, {S::pollAt, 10}, {S::end, 20, 120}}},
        {"a request after a poll starts from nothing pending",
         {{S::begin, 0, -1, false}, {S::end, 50}, {S::pollAt, 1000, 1000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh schedule per case keeps a pending poll from leaking into the next one.
        PollSchedule schedule;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            std::optional<PollSchedule::Time> armed;
            switch (step.kind) {
            case Step::begin:
                // Beginning a poll returns no time, so armed stays empty and such steps must leave
                // their expected time at -1.
                EXPECT_EQ(schedule.pollBegins(), step.cancelled);
                break;
            case Step::end:
                armed = schedule.pollEnds(ms(step.at));
                break;
            case Step::changed:
                armed = schedule.changed(ms(step.at));
                break;
            case Step::pollAt:
                armed = schedule.pollAt(ms(step.at));
                break;
            }
            EXPECT_EQ(armed, step.armed < 0 ? std::nullopt : std::optional(ms(step.armed)));
            // Checked only when a time was returned: an empty result may also mean that an earlier
            // extra poll still stands.
            if (armed) {
                EXPECT_EQ(schedule.extra(), armed);
            }
        }
    }
}

} // namespace
