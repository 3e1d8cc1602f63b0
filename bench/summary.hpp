#pragma once

// Collects the benchmark results as the console shows them, and prints the
// comparison with the one-shot tools and the targets at the end.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "at_pace.hpp"

namespace bench {

struct Figures {
    double cpuUs = 0;  // CPU per operation that the benchmark counts (its cpu_us counter)
    double wallUs = 0; // wall time per operation
    std::map<std::string, double> counters;
};

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;

    // Figures of benchmark `name` (its function name) with stream count
    // `streams`, if it ran.
    std::optional<Figures> find(const std::string& name, int streams) const;

    void printSummary(std::ostream& out, const std::vector<Latencies>& latencies,
                      const std::vector<PaceWatch>& paces) const;

private:
    static void printPace(std::ostream& out, const PaceWatch& watch);
    static void printPaceTargets(std::ostream& out, const std::vector<PaceWatch>& paces);

    std::map<std::pair<std::string, int>, Figures> results_;
};

} // namespace bench
