#include "pulse_wait.hpp"

#include "callback_guard.hpp"
#include "read_deadline.hpp"

namespace tarnlow::os {

pa_context* newPulseContext(const Libpulse& pulse, pa_mainloop_api* api) {
    pa_proplist* props = pulse.proplist_new();
    pulse.proplist_sets(props, PA_PROP_APPLICATION_NAME, "tarnlow");
    pa_context* context = pulse.context_new_with_proplist(api, nullptr, props);
    pulse.proplist_free(props);
    return context;
}

Waited waitOnPulseLoop(const Libpulse& pulse, pa_mainloop* loop, const std::function<bool()>& done,
                       const std::function<bool()>& broken, std::chrono::steady_clock::time_point deadline) {
    ReadDeadline wait(deadline);
    while (!done()) {
        if (broken()) return Waited::Broken;
        int ready = -1, dispatched = -1;
        const bool failed = pulse.mainloop_prepare(loop, wait.nextWait<std::chrono::microseconds>()) < 0 ||
                            (ready = pulse.mainloop_poll(loop)) < 0 || (dispatched = pulse.mainloop_dispatch(loop)) < 0;
        rethrowKept(); // what a callback threw, out here
        if (failed) return Waited::LoopFailed;
        if (!wait.goesOn(ready > 0, dispatched == 0)) return done() ? Waited::Done : Waited::OutOfTime;
    }
    return Waited::Done;
}

} // namespace tarnlow::os
