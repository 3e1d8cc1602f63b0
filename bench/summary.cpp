#include "summary.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <vector>

namespace bench {

namespace {

// The pattern must take exactly one double, so whole numbers are passed as doubles and printed
// with %.0f. Text beyond 63 characters is cut off.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string verdict(bool met) { return met ? "met" : "MISSED"; }

// The nearest-rank percentile of samples.
double percentile(std::vector<double> samples, int percent) {
    std::sort(samples.begin(), samples.end());
    // Rounds up in whole numbers: for 20 samples the 95th percentile has rank (1900 + 99) / 100 =
    // 19, the second largest. The samples must not be empty; the lower bound of 1 covers a percent
    // of 0.
    std::size_t rank = (samples.size() * static_cast<std::size_t>(percent) + 99) / 100;
    return samples[std::max<std::size_t>(rank, 1) - 1];
}

} // namespace

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred) continue;
        // With repetitions, the median stands for the benchmark.
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
        int streams = 0;
        try {
            // The argument of the benchmark is its stream count. One without a leading number
            // makes stoi throw, and the run stays out of the summary.
            streams = std::stoi(run.run_name.args);
        } catch (...) {
            continue;
        }
        Figures figures;
        // The multiplier is the number of time units in a second: 1000 for milliseconds, so a run
        // of 2.5 ms becomes 2500 us.
        const double toUs = 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        figures.wallUs = run.GetAdjustedRealTime() * toUs;
        for (const auto& [name, counter] : run.counters) figures.counters[name] = counter.value;
        // A benchmark can supply its own CPU figure as the counter cpu_us, as is needed when the
        // work happens in a child process, which the library's CPU time does not include.
        figures.cpuUs = figures.counters.count("cpu_us") ? figures.counters["cpu_us"] : run.GetAdjustedCPUTime() * toUs;
        // A later run with the same key replaces the earlier one. With repetitions the median is
        // reported after the single runs, so it is what remains.
        results_[{run.run_name.function_name, streams}] = figures;
    }
}

// Returns a copy, so callers may use operator[] on the counters, which adds a 0 for a missing
// name, without changing results_.
std::optional<Figures> SummaryReporter::find(const std::string& name, int streams) const {
    auto it = results_.find({name, streams});
    if (it == results_.end()) return std::nullopt;
    return it->second;
}

void SummaryReporter::printSummary(std::ostream& out, const std::vector<Latencies>& latencies,
                                   const std::vector<PaceWatch>& paces) const {
    std::vector<int> streamCounts;
    for (const auto& [key, figures] : results_)
        if (key.first == "poll") streamCounts.push_back(key.second);
    std::sort(streamCounts.begin(), streamCounts.end());

    out << "\nSummary. CPU is user + system time of the side that asks: for a poll, this process\n"
           "(holders() + inputBundleIds() + Change::next on the one connection); for pactl and pw-dump,\n"
           "the child from exec to exit. The sound server's work to answer is counted on neither side.\n\n";
    out << "streams  processes  poll CPU us  poll wall us  pactl CPU us  pw-dump CPU us  pactl/poll  pw-dump/poll\n";
    for (int streams : streamCounts) {
        auto poll = find("poll", streams);
        auto pactl = find("pactl_list_source_outputs", streams);
        auto dump = find("pw_dump", streams);
        out << format("%7.0f", streams) << format("  %9.0f", poll->counters["processes"])
            << format("  %11.1f", poll->cpuUs) << format("  %12.1f", poll->wallUs)
            << (pactl ? format("  %12.0f", pactl->cpuUs) : std::string(14, ' '))
            << (dump ? format("  %14.0f", dump->cpuUs) : std::string(16, ' '))
            << (pactl ? format("  %9.0fx", pactl->cpuUs / poll->cpuUs) : std::string(12, ' '))
            << (dump ? format("  %11.0fx", dump->cpuUs / poll->cpuUs) : std::string()) << "\n";
    }

    // A stream costs little in itself; a stream of a process not yet
    // capturing also brings that process's /proc reads. Steps between equal
    // process counts show the first alone.
    std::optional<double> worstSameProcesses;
    if (streamCounts.size() > 1) {
        out << "\nExtra poll CPU per added stream (processes before -> after):\n";
        for (std::size_t i = 1; i < streamCounts.size(); ++i) {
            auto from = *find("poll", streamCounts[i - 1]), to = *find("poll", streamCounts[i]);
            double step = (to.cpuUs - from.cpuUs) / (streamCounts[i] - streamCounts[i - 1]);
            out << format("  %4.0f", streamCounts[i - 1]) << format(" -> %4.0f streams", streamCounts[i])
                << format(" (%.0f", from.counters["processes"])
                << format(" -> %.0f processes): ", to.counters["processes"]) << format("%6.2f us\n", step);
            if (from.counters["processes"] == to.counters["processes"])
                worstSameProcesses = std::max(worstSameProcesses.value_or(step), step);
        }
    }

    out << "\nThe tool, whole process (each start: exec, connect, one poll, first line, end of input):\n";
    out << "streams  first line median ms  max ms  CPU per start ms  peak RSS KiB\n";
    long peakRss = 0;
    std::optional<double> worstFirstLine; // up to 10 streams: what a desktop has
    for (int streams : streamCounts) {
        auto start = find("first_line", streams);
        if (!start) continue;
        double median = start->counters["median_us"] / 1000.0;
        if (streams <= 10) worstFirstLine = std::max(worstFirstLine.value_or(median), median);
        peakRss = std::max(peakRss, static_cast<long>(start->counters["peak_rss_kib"]));
        out << format("%7.0f", streams) << format("  %20.1f", median)
            << format("  %6.1f", start->counters["max_us"] / 1000.0) << format("  %16.2f", start->cpuUs / 1000.0)
            << format("  %12.0f", start->counters["peak_rss_kib"]) << "\n";
    }
    std::optional<double> worstLatency;
    if (!latencies.empty()) {
        out << "\nFrom a recorder starting or stopping to the line (ms):\n";
        out << "recorder   runs  start median  start p95  stop median  stop p95  tool CPU per change\n";
        for (const auto& measured : latencies) {
            if (measured.startMs.empty()) continue;
            const double p95 = std::max(percentile(measured.startMs, 95), percentile(measured.stopMs, 95));
            worstLatency = std::max(worstLatency.value_or(p95), p95);
            out << measured.recorder << std::string(11 - std::min<std::size_t>(10, measured.recorder.size()), ' ')
                << format("%4.0f", static_cast<double>(measured.startMs.size()))
                << format("  %12.0f", percentile(measured.startMs, 50))
                << format("  %9.0f", percentile(measured.startMs, 95))
                << format("  %11.0f", percentile(measured.stopMs, 50))
                << format("  %8.0f", percentile(measured.stopMs, 95))
                << format("  %16.0f us", measured.toolCpuSeconds * 1e6 / (2.0 * measured.startMs.size())) << "\n";
        }
    }
    for (const auto& watch : paces) {
        printPace(out, watch);
        for (const auto& tool : watch.tools) peakRss = std::max(peakRss, tool.peakRssKib);
    }
    out << "\nTargets\n";
    auto poll10 = find("poll", 10);
    auto pactl10 = find("pactl_list_source_outputs", 10);
    if (poll10 && pactl10) {
        double ratio = pactl10->cpuUs / poll10->cpuUs;
        out << "  one poll with 10 streams costs " << format("%.0f", ratio)
            << "x less CPU than one pactl -f json list source-outputs (at least 100x): " << verdict(ratio >= 100)
            << "\n";
    }
    if (streamCounts.size() > 1) {
        int first = streamCounts.front(), last = streamCounts.back();
        double overall = (find("poll", last)->cpuUs - find("poll", first)->cpuUs) / (last - first);
        out << "  extra CPU per stream from " << first << " to " << last << " streams: " << format("%.2f us", overall)
            << " on average";
        if (worstSameProcesses) out << format(", %.2f us", *worstSameProcesses) << " between equal process counts";
        out << " (at most 5 us): " << verdict(overall <= 5 && worstSameProcesses.value_or(0) <= 5) << "\n";
    }
    if (peakRss > 0)
        out << "  peak RSS of the tool: " << format("%.1f MiB", peakRss / 1024.0)
            << " (at most 8 MiB): " << verdict(peakRss <= 8 * 1024) << "\n";
    if (worstFirstLine)
        out << "  first line after exec: " << format("%.1f ms", *worstFirstLine)
            << " median at the worst of up to 10 streams (at most 20 ms): " << verdict(*worstFirstLine <= 20) << "\n";
    if (worstLatency)
        out << "  a recorder starting or stopping is reported within " << format("%.0f ms", *worstLatency)
            << " at the 95th percentile, the worst of both APIs (at most 400 ms): " << verdict(*worstLatency <= 400)
            << "\n";
    printPaceTargets(out, paces);
}

void SummaryReporter::printPace(std::ostream& out, const PaceWatch& watch) {
    const double polls = watch.seconds / 2, minutes = watch.seconds / 60;
    out << "\nAt the tool's pace, " << watch.processes << " capturing processes, nothing changing, "
        << format("%.0f s", watch.seconds) << " side by side. A wake: what follows one timer tick, with what it\n"
        << "brings within 300 ms (a burst); a switch: each time the program slept and was woken. A long wake:\n"
        << "one over ten times the median (a poll with the look at every process, while capture runs).\n";
    out << "program      CPU per 2 s us  per wake us  x timer  wakes/min  switches/min  long wakes  their CPU per 2 s "
           "us"
           "  syscalls per poll  peak RSS KiB\n";
    std::vector<PaceFigures> programs = watch.tools;
    programs.push_back(watch.bare);
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const auto& p = programs[i];
        const std::string name = i + 1 == programs.size() ? "bare timer" : "tool " + std::to_string(i + 1);
        out << name << std::string(12 - name.size(), ' ') << format("%15.1f", p.cpuSeconds * 1e6 / polls)
            << format("  %11.1f", p.wakeMedianSeconds * 1e6)
            << format("  %6.2fx", p.wakeMedianSeconds / std::max(watch.bare.wakeMedianSeconds, 1e-9))
            << format("  %9.1f", p.bursts / minutes)
            << (p.switches >= 0 ? format("  %12.1f", p.switches / minutes) : std::string(14, ' '))
            << format("  %10.0f", p.longWakes) << format("  %20.1f", p.longWakeCpuSeconds * 1e6 / polls)
            << (p.syscallsPerPoll >= 0 ? format("  %17.1f", p.syscallsPerPoll) : std::string(19, ' '))
            << format("  %12.0f", static_cast<double>(p.peakRssKib)) << "\n";
    }
    for (std::size_t i = 0; i < watch.tools.size(); ++i)
        out << "  tool " << i + 1 << ": " << watch.tools[i].name << "\n";
    if (watch.pactlRuns > 0 && !watch.tools.empty()) {
        const double pactl = watch.pactlCpuSeconds * 1e6 / watch.pactlRuns;
        out << "  pactl -f json list source-outputs every 2 s instead: " << format("%.0f us per run", pactl)
            << format(", %.0fx the tool's quiet poll\n", pactl / (watch.tools.front().wakeMedianSeconds * 1e6));
    }
}

void SummaryReporter::printPaceTargets(std::ostream& out, const std::vector<PaceWatch>& paces) {
    for (const auto& watch : paces) {
        if (watch.tools.empty() || watch.bare.wakeMedianSeconds <= 0) continue;
        const auto& tool = watch.tools.front();
        const std::string with = std::to_string(watch.processes) + " capturing";
        if (watch.processes > 0) {
            const double perWake = tool.wakeMedianSeconds / watch.bare.wakeMedianSeconds;
            const double perPoll = tool.cpuSeconds / std::max(watch.bare.cpuSeconds, 1e-9);
            out << "  a quiet poll, " << with << ", costs " << format("%.2fx", perWake)
                << " a bare timer wake measured beside it, medians of their wakes (at most 2x): "
                << verdict(perWake <= 2) << "\n"
                << "  the same with the looks included, CPU per 2 s: " << format("%.2fx", perPoll)
                << " (at most 2x): " << verdict(perPoll <= 2) << "\n";
        }
        if (tool.switches >= 0) {
            const double perMinute = tool.switches * 60 / watch.seconds;
            out << "  wakes a minute while nothing changes, " << with << ": " << format("%.1f", perMinute)
                << " (at most 30, one each 2 s): " << verdict(perMinute <= 30) << "\n";
        }
    }
}

} // namespace bench
