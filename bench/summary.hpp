#pragma once

// Collects the benchmark results as the console shows them, and prints the
// comparison with the one-shot tools and the targets at the end.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

namespace bench {

struct Figures {
    double cpuUs = 0;   // CPU per operation that the benchmark counts (its cpu_us counter)
    double wallUs = 0;  // wall time per operation
    std::map<std::string, double> counters;
};

// The result of the idle watch: the tool left running with nothing changing.
struct IdleWatch {
    int streams = 0;
    double seconds = 0;
    double cpuSeconds = 0;  // from the first line to the end of the watch
    long peakRssKib = 0;    // VmHWM at the end of the watch
    double pactlCpuSeconds = 0; // pactl run every 2 s for as long instead
    int pactlRuns = 0;
};

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;

    // Figures of benchmark `name` (its function name) with stream count
    // `streams`, if it ran.
    std::optional<Figures> find(const std::string& name, int streams) const;

    void printSummary(std::ostream& out, const std::optional<IdleWatch>& idle) const;

private:
    std::map<std::pair<std::string, int>, Figures> results_;
};

} // namespace bench
