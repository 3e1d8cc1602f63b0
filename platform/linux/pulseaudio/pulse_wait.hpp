#pragma once

// What every connection to a pulse server does the same: a context made for
// this tool, and waiting on a libpulse loop for an answer, by the read
// deadline every server's reads keep (read_deadline.hpp).

#include <chrono>
#include <functional>

#include "pulse_library.hpp"

namespace tarnlow::os {

// A context on loop's api, named as this tool; null when libpulse cannot make one.
pa_context* newPulseContext(const Libpulse& pulse, pa_mainloop_api* api);

enum class Waited {
    Done,       // done() came true
    Broken,     // broken() came true first
    LoopFailed, // libpulse's loop itself failed
    OutOfTime,  // the server said nothing for too long, or did not finish by the deadline
};

// Runs loop until done(), or broken(), or the read's time is out.
Waited waitOnPulseLoop(const Libpulse& pulse, pa_mainloop* loop, const std::function<bool()>& done,
                       const std::function<bool()>& broken, std::chrono::steady_clock::time_point deadline);

} // namespace tarnlow::os
