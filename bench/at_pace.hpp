#pragma once

// The tool as it runs for hours: how soon a line follows a stream that starts
// or stops, and what a poll costs while nothing changes, beside a program that
// only wakes on the same 2 s timer.

#include <string>
#include <vector>

#include "sound_scenario.hpp"

namespace bench {

// The tool the benchmarks run: this build's, or the one --tool names.
std::string& toolBinary();

// From starting a recorder (pw-record or parecord) to the line that names
// it, and from stopping it to the line without it, in milliseconds.
struct Latencies {
    std::string recorder;
    std::vector<double> startMs, stopMs;
    double toolCpuSeconds = 0; // the tool's, over all the starts and stops
};
Latencies latencies(SoundScenario& scenario, const std::string& api, int runs);

// The tool and the bare timer side by side for `seconds`, with `processes`
// capturing processes and nothing changing; then the tool's system calls over
// as many more seconds (under strace, so apart from the CPU figures); then
// pactl at the same pace.
struct PaceWatch {
    int processes = 0;
    double seconds = 0;
    double toolCpuSeconds = 0;
    double bareCpuSeconds = 0;
    // The CPU of each wake (the work that follows one timer tick, and what it
    // brings within a moment), medians: robust against the odd wake that a
    // shared machine stretches.
    double toolWakeMedianSeconds = 0;
    double bareWakeMedianSeconds = 0;
    long peakRssKib = 0;
    double syscallsPerPoll = -1; // none when strace is not there
    double pactlCpuSeconds = 0;
    int pactlRuns = 0;
};
PaceWatch paceWatch(SoundScenario& scenario, int processes, int seconds);

} // namespace bench
