// tarnlow_memory_look: what watching the sound server's shared memory costs,
// on a process table of a desktop's size. While a capture source runs, the
// tool looks at every process's descriptors and mappings for the server's
// memory, every 10 s; with none running, it never looks.
//
//   tarnlow_memory_look [--processes=300] [--descriptors=3000] [--big=10] [--big_lines=3000]
//                       [--lines=100] [--seconds=60] [Google Benchmark flags]
//
// Against a private PipeWire (tests/sound-server.sh) with one capture stream,
// it adds sleeping processes until the table holds --processes, with
// --descriptors among them, and mappings as a desktop has them: --big
// processes of --big_lines lines of /proc/PID/maps each (browsers, editors),
// the others --lines. Then:
// - look: one look at every process, as the tool makes it (CPU per look);
// - the tool as a whole process for --seconds with the stream running, then
//   as long with it paused: its CPU per 10 s each way.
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
    int seconds = 60;
} options;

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
        if (const auto& descriptors = proc.descriptors(pid)) table.descriptors += long(descriptors->size());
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

void look(benchmark::State& state) {
    const tarnlow::os::ServerMemory memory{
        {"/memfd:pipewire-memfd"}, {daemonPid}, std::map<pid_t, tarnlow::os::NodeAccount>{}};
    const double cpu = processCpuSeconds();
    auto& facts = tarnlow::os::systemProcessFacts();
    for (auto _ : state) {
        const tarnlow::os::FactsLook once(facts);
        auto found = tarnlow::os::memory::lookAtMemory(facts, memory);
        if (!found) {
            state.SkipWithError("the daemon's memory cannot be read");
            return;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["cpu_us"] =
        benchmark::Counter((processCpuSeconds() - cpu) * 1e6, benchmark::Counter::kAvgIterations);
    const Table table = countTable();
    state.counters["processes"] = double(table.processes);
    state.counters["descriptors"] = double(table.descriptors);
    state.counters["maps_lines"] = double(table.lines);
}

// The tool's CPU per 10 s over the given time, nothing changing.
double toolCpuPer10s(int seconds) {
    bench::ChildProcess tool({TARNLOW_BINARY}, bench::kOwnStderr);
    tool.readLine(5s);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    tool.closeStdin();
    tool.wait(5s);
    return tool.usage() ? tool.usage()->cpuSeconds * 10 / seconds : -1;
}

void wholeTool(bench::SoundScenario& scenario) {
    scenario.use(1);
    const double running = toolCpuPer10s(options.seconds);
    scenario.use(0);
    const double none = toolCpuPer10s(options.seconds);
    std::cout << "the tool, " << options.seconds << " s each: " << running * 1e3
              << " ms of CPU per 10 s with a capture stream running, " << none * 1e3 << " ms with none\n";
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
            !option(argv[i], "--seconds", options.seconds))
            rest.push_back(argv[i]);
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    std::signal(SIGINT, [](int) { bench::SoundScenario::stopFromSignal(); });
    try {
        fillTable();
        bench::SoundScenario scenario(TARNLOW_SOURCE_DIR, TARNLOW_CAPTURE_CLIENT);
        scenario.use(1);
        daemonPid = daemonOfServer();
        benchmark::RegisterBenchmark("look", look)->Unit(benchmark::kMillisecond)->Repetitions(3);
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
