// tarnlow_memory_look: what watching the sound server's shared memory costs,
// on a process table of a desktop's size. While a capture source runs, the
// tool looks at every process's descriptors and mappings for the server's
// memory, every minute; with none running, it never looks.
//
//   tarnlow_memory_look [--processes=300] [--descriptors=3000] [--big=10] [--big_lines=3000]
//                       [--lines=100] [--seconds=65] [--tools=PATH,...] [--attach='CMD ARG...']
//                       [Google Benchmark flags]
//
// Against a private PipeWire (tests/sound-server.sh) with one capture stream,
// it adds sleeping processes until the table holds --processes, with
// --descriptors among them, and mappings as a desktop has them: --big
// processes of --big_lines lines of /proc/PID/maps each (browsers, editors),
// the others --lines. Then:
// - look: one look at every process, as the tool makes it (CPU per look);
//   look_again: the same after one before it (the tool's next, a minute on:
//   a process that has not run since is not read again);
// - the tool as a whole process for --seconds with the stream running, then
//   as long with it paused: its CPU per 10 s each way, from its start and
//   from 5 s after it (its first look at every process done); each of
//   --tools in turn (default: the tool built with this benchmark), so that
//   two builds are measured on one table in one run; with --attach, CMD runs
//   beside each tool for as long, with the tool's pid as its last argument,
//   and is ended by SIGINT ('perf stat -p', 'strace -c -p' then print).
// It never touches the user's own sound server; never ctest.

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "departures.hpp"
#include "memory_look.hpp"
#include "proc_table.hpp"
#include "process_facts.hpp"
#include "sound_scenario.hpp"

namespace {

using namespace std::chrono_literals;

struct Options {
    int processes = 300;
    int descriptors = 3000;
    int big = 10;
    int bigLines = 3000;
    int lines = 100;
    int seconds = 65;
    std::string tools = TARNLOW_BINARY;
    std::string attach;
} options;

// Words of text, split at sep.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> words;
    for (std::size_t from = 0; from <= text.size();) {
        const auto end = std::min(text.find(sep, from), text.size());
        if (end > from) words.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return words;
}

std::vector<pid_t> sleepers;
pid_t daemonPid = 0;

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// What the process table holds now: processes, descriptors, lines of maps.
struct Table {
    long processes = 0, descriptors = 0, lines = 0;
};
Table countTable() {
    Table table;
    tarnlow::os::ProcTable proc;
    for (pid_t pid : proc.processes().value_or(std::vector<pid_t>{})) {
        ++table.processes;
        std::error_code error;
        for (std::filesystem::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", error), end;
             !error && fd != end; fd.increment(error))
            ++table.descriptors;
        if (FILE* maps = std::fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r")) {
            for (int c; (c = std::fgetc(maps)) != EOF;) table.lines += c == '\n';
            std::fclose(maps);
        }
    }
    return table;
}

// The daemon of the private server, from the pid files of tests/sound-server.sh.
pid_t daemonOfServer() {
    const std::filesystem::path dir = std::getenv("XDG_RUNTIME_DIR");
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.path().filename().string().starts_with("pids.")) continue;
        std::ifstream pids(entry.path());
        std::string start, name;
        for (pid_t pid; pids >> pid >> start >> name;)
            if (name == "pipewire") return pid;
    }
    throw std::runtime_error("the private server's daemon is not running");
}

// A process that holds descriptors open and lines of mappings (pages of one
// file, every other one executable, so that none merge), then sleeps. It
// keeps nothing of ours: forked before anything is started.
pid_t sleeper(int descriptors, int lines) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    for (int i = 0; i < descriptors; ++i) open(i % 2 ? "/dev/null" : "/proc/self/stat", O_RDONLY);
    const int file = open("/proc/self/exe", O_RDONLY);
    auto* at =
        static_cast<char*>(mmap(nullptr, std::size_t(lines + 1) * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    for (int i = 0; i < lines; ++i)
        mmap(at + std::size_t(i) * 4096, 4096, i % 2 ? PROT_READ : PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED, file,
             0);
    pause();
    _exit(0);
}

// The sleepers, for a table of options.processes once the server (pipewire,
// wireplumber, pipewire-pulse, its supervisor and bus) and a client run.
void fillTable() {
    constexpr int kServerProcesses = 7;
    const Table now = countTable();
    const int missing = std::max(0, options.processes - int(now.processes) - kServerProcesses);
    const int each = missing > 0 ? std::max(0, int(options.descriptors - now.descriptors) / missing) : 0;
    for (int i = 0; i < missing; ++i)
        sleepers.push_back(sleeper(each, i < options.big ? options.bigLines : options.lines));
}

void stopSleepers() {
    for (pid_t pid : sleepers) kill(pid, SIGKILL);
    for (pid_t pid : sleepers) waitpid(pid, nullptr, 0);
    sleepers.clear();
}

// What a look does, by its kind: every process; the daemon alone (as every
// 10 s, with the holders reported: none here); after a departure of a process
// that has ended (the start of every process read, none started since).
enum class Kind { Every, Again, Daemon, Departure };

void look(benchmark::State& state, Kind kind) {
    const tarnlow::os::ServerMemory memory{
        {"/memfd:pipewire-memfd"}, {daemonPid}, std::map<pid_t, tarnlow::os::GraphAccount>{}};
    const double cpu = processCpuSeconds();
    auto& facts = tarnlow::os::systemProcessFacts();
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot); // nothing starts after this
    const auto now = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
    // Again: each look after one before it, whose findings it keeps, as the
    // tool's minutely look at every process follows the last.
    tarnlow::os::memory::EarlierLook earlier;
    if (kind == Kind::Again) {
        const tarnlow::os::FactsLook once(facts);
        tarnlow::os::memory::lookAtMemory(facts, memory, nullptr, &earlier);
    }
    const bool every = kind == Kind::Every || kind == Kind::Again;
    for (auto _ : state) {
        const tarnlow::os::FactsLook once(facts);
        std::vector<pid_t> only;
        if (kind == Kind::Departure) only = tarnlow::os::memory::departureCandidates(facts, 0x3ffffffe, now);
        auto found = tarnlow::os::memory::lookAtMemory(facts, memory, every ? nullptr : &only,
                                                       kind == Kind::Again ? &earlier : nullptr);
        if (!found) {
            state.SkipWithError("the daemon's memory cannot be read");
            return;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["cpu_us"] =
        benchmark::Counter((processCpuSeconds() - cpu) * 1e6, benchmark::Counter::kAvgIterations);
    if (!every) return;
    const Table table = countTable();
    state.counters["processes"] = double(table.processes);
    state.counters["descriptors"] = double(table.descriptors);
    state.counters["maps_lines"] = double(table.lines);
}

// The tool's CPU per 10 s over the given time, nothing changing: from its
// start, and from 5 s after it.
struct ToolCpu {
    double whole = -1, steady = -1;
    long peakKib = -1;
};
ToolCpu toolCpuPer10s(const std::string& path, int seconds) {
    bench::ChildProcess tool({path}, bench::kOwnStderr);
    tool.readLine(5s);
    std::optional<bench::ChildProcess> beside;
    if (!options.attach.empty()) {
        auto args = split(options.attach, ' ');
        args.push_back(std::to_string(tool.pid()));
        beside.emplace(args, bench::kOwnStderr);
    }
    const int settledAt = std::min(5, seconds - 1);
    std::this_thread::sleep_for(std::chrono::seconds(settledAt));
    const auto settled = support::cpuSecondsOf(tool.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds - settledAt));
    const auto end = support::cpuSecondsOf(tool.pid());
    const auto peak = support::peakRssKibOf(tool.pid());
    if (beside) {
        beside->signal(SIGINT);
        beside->wait(10s);
    }
    tool.closeStdin();
    tool.wait(5s);
    ToolCpu cpu;
    cpu.peakKib = peak.value_or(-1);
    if (tool.usage()) cpu.whole = tool.usage()->cpuSeconds * 10 / seconds;
    if (settled && end && seconds > settledAt) cpu.steady = (*end - *settled) * 10 / (seconds - settledAt);
    return cpu;
}

void wholeTool(bench::SoundScenario& scenario) {
    for (const auto& path : split(options.tools, ',')) {
        scenario.use(1);
        const auto running = toolCpuPer10s(path, options.seconds);
        scenario.use(0);
        const auto none = toolCpuPer10s(path, options.seconds);
        std::cout << path << ", " << options.seconds << " s each, ms of CPU per 10 s: " << running.whole * 1e3
                  << " with a capture stream running (" << running.steady * 1e3 << " from 5 s on), " << none.whole * 1e3
                  << " with none (" << none.steady * 1e3 << "); peak RSS " << running.peakKib << " KiB\n";
    }
}

bool option(const char* arg, const char* name, std::string& value) {
    const std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    value = arg + n + 1;
    return true;
}

bool option(const char* arg, const char* name, int& value) {
    const std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    value = std::atoi(arg + n + 1);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i)
        if (!option(argv[i], "--processes", options.processes) &&
            !option(argv[i], "--descriptors", options.descriptors) && !option(argv[i], "--big", options.big) &&
            !option(argv[i], "--big_lines", options.bigLines) && !option(argv[i], "--lines", options.lines) &&
            !option(argv[i], "--seconds", options.seconds) && !option(argv[i], "--tools", options.tools) &&
            !option(argv[i], "--attach", options.attach))
            rest.push_back(argv[i]);
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    std::signal(SIGINT, [](int) { bench::SoundScenario::stopFromSignal(); });
    try {
        fillTable();
        bench::SoundScenario scenario(TARNLOW_SOURCE_DIR, TARNLOW_CAPTURE_CLIENT);
        scenario.use(1);
        daemonPid = daemonOfServer();
        for (const auto& [name, kind] :
             {std::pair{"look", Kind::Every}, std::pair{"look_again", Kind::Again},
              std::pair{"look_daemon", Kind::Daemon}, std::pair{"look_departure", Kind::Departure}})
            benchmark::RegisterBenchmark(name, look, kind)->Unit(benchmark::kMillisecond)->Repetitions(3);
        benchmark::RunSpecifiedBenchmarks();
        wholeTool(scenario);
        stopSleepers();
    } catch (const std::exception& error) {
        stopSleepers();
        std::cerr << "tarnlow_memory_look: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
