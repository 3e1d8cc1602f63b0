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

// What one program did over a pace watch.
struct PaceFigures {
    std::string name;
    double cpuSeconds = 0;
    // The CPU of each wake (the work that follows one timer tick, and what it
    // brings within a moment), median: robust against the odd wake that a
    // shared machine stretches.
    double wakeMedianSeconds = 0;
    int bursts = 0;     // bursts of activity: what follows one tick, with what it brings within 300 ms
    long switches = -1; // times it slept and was woken (voluntary context switches); none when unknown
    // Bursts over ten times the median: a poll with the look at every
    // process (while capture runs), which is what they add.
    int longWakes = 0;
    double longWakeCpuSeconds = 0;
    long peakRssKib = 0;
    double syscallsPerPoll = -1; // none when strace is not there
};

// The tool (and any other builds given, each as a whole process) and the bare
// timer side by side for `seconds`, with `processes` capturing processes and
// nothing changing; then each tool's system calls over as many more seconds
// (under strace, so apart from the CPU figures); then, when asked, pactl at
// the same pace.
struct PaceWatch {
    int processes = 0;
    double seconds = 0;
    std::vector<PaceFigures> tools; // toolBinary() first
    PaceFigures bare;
    double pactlCpuSeconds = 0;
    int pactlRuns = 0;
};
// Each of besides is a build and its arguments ("PATH --camera"). With camera,
// a virtual camera's node is in the graph throughout.
PaceWatch paceWatch(SoundScenario& scenario, int processes, int seconds, const std::vector<std::string>& besides,
                    bool withPactl, bool camera = false);

} // namespace bench
