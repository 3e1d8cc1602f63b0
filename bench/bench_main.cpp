// tarnlow_bench: what one poll costs through the real Linux layer, against a
// private sound server with 0, 1, 10, 100 and 500 capture streams, beside what
// a controlling program pays for the one-shot tools it would otherwise spawn
// (pactl -f json list source-outputs, pw-dump) on the same server in the same
// run; and the tool as a whole process: exec to first line, peak RSS, how soon
// a line follows a recorder that starts or stops, and what a poll costs while
// nothing changes beside a program that only wakes on the same timer. Prints a
// summary with the ratios and the targets at the end. First, in a process of
// its own, one poll on a private PulseAudio beside pactl.
//
//   tarnlow_bench [--streams=0,1,10,100,500] [--idle_seconds=60] [--idle_processes=10]
//                 [--latency_runs=20] [--pulseaudio=0] [--tool=PATH] [--beside=PATH,...]
//                 [--camera=1]
//                 [Google Benchmark flags, e.g. --benchmark_filter=poll]
//
// --tool runs another build of the tool as the whole process (first line, the
// latencies, the pace watch), e.g. the portable one; polls are always this build's.
// --beside runs other builds in the pace watch beside it, all at once (before
// and after a change, in one run); an entry may carry arguments after the
// path ("build/tarnlow --camera"). --camera=1 puts a virtual camera's node in
// the graph during the pace watch. The pace watch runs with --idle_processes
// capturing, then with none.
//
// It starts and stops its own server (tests/sound-server.sh) and capture
// clients; it never touches the user's own sound server.

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <tarnlow/core.hpp>

#include "at_pace.hpp"
#include "pulse_poll.hpp"
#include "sound_scenario.hpp"
#include "summary.hpp"

namespace {

using namespace std::chrono_literals;
using bench::Clock;

struct Options {
    std::vector<int> streams{0, 1, 10, 100, 500};
    int idleSeconds = 60;
    int idleProcesses = 10;
    int latencyRuns = 20;
    bool pulseAudio = true;
    bool camera = false;             // a virtual camera in the graph during the pace watch
    std::vector<std::string> beside; // other builds for the pace watch
};

bench::SoundScenario* scenario = nullptr;

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

benchmark::Counter perOperation(double seconds) {
    return benchmark::Counter(seconds * 1e6, benchmark::Counter::kAvgIterations);
}

// Sets up the benchmark's stream count before its timed loop.
bool prepare(benchmark::State& state) {
    try {
        scenario->use(static_cast<int>(state.range(0)));
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return false;
    }
    state.SetLabel(scenario->describe());
    return true;
}

// One poll as the tool makes it every 2 s.
void poll(benchmark::State& state) {
    if (!prepare(state)) return;
    tarnlow::Change change;
    const pid_t self = getpid();
    try {
        // The first read after the streams changed binds their nodes and
        // clients: that is not what a steady poll costs.
        auto holders = tarnlow::CoreAudioProcesses::holders();
        if (holders.size() != scenario->processes()) {
            state.SkipWithError(("saw " + std::to_string(holders.size()) + " capturing processes, want " +
                                 std::to_string(scenario->processes()))
                                    .c_str());
            return;
        }
        change.next(tarnlow::inputBundleIds(holders, self));
        const double cpu = processCpuSeconds();
        for (auto _ : state) {
            auto line = change.next(tarnlow::inputBundleIds(tarnlow::CoreAudioProcesses::holders(), self));
            benchmark::DoNotOptimize(line);
        }
        state.counters["cpu_us"] = perOperation(processCpuSeconds() - cpu);
        state.counters["processes"] = static_cast<double>(scenario->processes());
    } catch (const tarnlow::ReadError& error) {
        state.SkipWithError(error.message.c_str());
    }
}

// One run of a one-shot tool; CPU is the child's own, from wait4.
void oneShot(benchmark::State& state, std::vector<std::string> argv) {
    if (!prepare(state)) return;
    double cpu = 0;
    for (auto _ : state) {
        auto usage = support::runToEnd(argv);
        if (usage.status != 0) {
            state.SkipWithError((argv[0] + " failed").c_str());
            break;
        }
        cpu += usage.cpuSeconds;
    }
    state.counters["cpu_us"] = perOperation(cpu);
}

// The tool from exec to its first line; then its input ends and it exits.
void firstLine(benchmark::State& state) {
    if (!prepare(state)) return;
    const std::string expected =
        scenario->streams() == 0 ? R"({"inputApps":[]})" : R"({"inputApps":["capture_client"]})";
    std::vector<double> samples;
    double cpu = 0;
    long peakRss = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        bench::ChildProcess tool({bench::toolBinary()}, bench::kOwnStderr);
        auto line = tool.readLine(5s);
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        if (line != expected) {
            state.SkipWithError(("first line: " + line.value_or("(none)")).c_str());
            break;
        }
        state.SetIterationTime(elapsed.count());
        samples.push_back(elapsed.count());
        // The kernel's high-water mark for the tool's own image. (wait4's
        // ru_maxrss would also count the image the child started from: ours.)
        peakRss = std::max(peakRss, support::peakRssKibOf(tool.pid()).value_or(0));
        tool.closeStdin();
        tool.wait(5s);
        auto usage = tool.usage();
        if (!usage || usage->status != 0) {
            state.SkipWithError("the tool did not exit at the end of its input");
            break;
        }
        cpu += usage->cpuSeconds;
    }
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
    state.counters["max_us"] = samples.back() * 1e6;
    state.counters["cpu_us"] = perOperation(cpu);
    state.counters["peak_rss_kib"] = static_cast<double>(peakRss);
}

std::vector<std::string> parseWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, ',');) words.push_back(word);
    return words;
}

std::vector<int> parseList(const std::string& text) {
    std::vector<int> values;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) values.push_back(std::stoi(item));
    return values;
}

// Takes this program's own flags out of argv; the rest is Google Benchmark's.
Options parseOptions(int& argc, char** argv) {
    Options options;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* name) -> std::optional<std::string> {
            std::string prefix = std::string(name) + "=";
            if (arg.rfind(prefix, 0) != 0) return std::nullopt;
            return arg.substr(prefix.size());
        };
        try {
            if (auto v = value("--streams"))
                options.streams = parseList(*v);
            else if (auto v = value("--idle_seconds"))
                options.idleSeconds = std::stoi(*v);
            else if (auto v = value("--idle_processes"))
                options.idleProcesses = std::stoi(*v);
            else if (auto v = value("--latency_runs"))
                options.latencyRuns = std::stoi(*v);
            else if (auto v = value("--pulseaudio"))
                options.pulseAudio = std::stoi(*v) != 0;
            else if (auto v = value("--camera"))
                options.camera = std::stoi(*v) != 0;
            else if (auto v = value("--tool"))
                bench::toolBinary() = *v;
            else if (auto v = value("--beside"))
                options.beside = parseWords(*v);
            else
                argv[kept++] = argv[i];
        } catch (const std::exception&) {
            std::cerr << "tarnlow_bench: bad value in " << arg << "\n";
            std::exit(2);
        }
    }
    argc = kept;
    return options;
}

// Each benchmark runs three times and reports mean, median and spread; the
// summary takes the median. Machines shared with other work vary a lot.
void registerBenchmarks(const Options& options) {
    auto common = [](benchmark::internal::Benchmark* b, int streams) {
        return b->Arg(streams)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
    };
    for (int streams : options.streams) {
        common(benchmark::RegisterBenchmark("poll", poll), streams)->MeasureProcessCPUTime()->UseRealTime();
        common(benchmark::RegisterBenchmark("pactl_list_source_outputs", oneShot,
                                            std::vector<std::string>{"pactl", "-f", "json", "list", "source-outputs"}),
               streams)
            ->UseRealTime()
            ->MinTime(1.0);
        common(benchmark::RegisterBenchmark("pw_dump", oneShot, std::vector<std::string>{"pw-dump"}), streams)
            ->UseRealTime()
            ->MinTime(1.0);
        common(benchmark::RegisterBenchmark("first_line", firstLine), streams)->UseManualTime()->Iterations(21);
    }
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

    // Before this process reads any server: it keeps the first it meets.
    std::optional<std::vector<bench::PulseAudioPoll>> pulseAudio;
    if (options.pulseAudio) {
        std::cout << "PulseAudio: one poll beside pactl, in a process of its own..." << std::endl;
        pulseAudio = bench::measurePulseAudioPolls(TARNLOW_SOURCE_DIR, TARNLOW_CAPTURE_CLIENT, options.streams);
    }

    try {
        static bench::SoundScenario server(TARNLOW_SOURCE_DIR, TARNLOW_CAPTURE_CLIENT);
        scenario = &server;
        server.setIdleTask([] {
            try {
                tarnlow::CoreAudioProcesses::holders();
            } catch (const tarnlow::ReadError&) {}
        });
    } catch (const std::exception& error) {
        std::cerr << "tarnlow_bench: " << error.what() << "\n";
        return 1;
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, [](int) { bench::SoundScenario::stopFromSignal(); });

    registerBenchmarks(options);
    bench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::vector<bench::Latencies> latencies;
    if (options.latencyRuns > 0) {
        for (const char* api : {"native", "pulse"}) {
            try {
                std::cout << "\nLatency: " << options.latencyRuns << " " << api << " recorders started and stopped..."
                          << std::endl;
                latencies.push_back(bench::latencies(*scenario, api, options.latencyRuns));
            } catch (const std::exception& error) {
                std::cerr << "tarnlow_bench: " << error.what() << "\n";
            }
        }
    }
    // With capture running, then without.
    std::vector<bench::PaceWatch> paces;
    std::vector<int> paceProcesses{options.idleProcesses};
    if (options.idleProcesses > 0) paceProcesses.push_back(0);
    for (int processes : paceProcesses) {
        if (options.idleSeconds <= 0) break;
        try {
            std::cout << "\nAt the tool's pace: the tool and a bare 2 s timer for " << options.idleSeconds << " s with "
                      << processes << " capturing processes, then its system calls"
                      << (processes > 0 ? ", then pactl..." : "...") << std::endl;
            paces.push_back(bench::paceWatch(*scenario, processes, options.idleSeconds, options.beside, processes > 0,
                                             options.camera));
        } catch (const std::exception& error) {
            std::cerr << "tarnlow_bench: " << error.what() << "\n";
        }
    }
    reporter.printSummary(std::cout, latencies, paces);
    if (pulseAudio) bench::printPulseAudioSummary(std::cout, *pulseAudio);
    benchmark::Shutdown();
    return 0;
}
