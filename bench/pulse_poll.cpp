/*
 * Measures what one poll costs on a private PulseAudio server, and what a pactl run costs beside
 * it. measurePulseAudioPolls() forks a child and reads its results from a pipe; the child starts
 * the server, takes over its environment, calls measure() for each stream count and stops the
 * server again. Results cross the pipe as one text line per stream count, so counts finished
 * before a failure still reach the caller. printPulseAudioSummary() turns them into a table.
 */
#include "pulse_poll.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <tarnlow/core.hpp>

#include "sound_scenario.hpp"

namespace bench {

using support::runForOutput;
using support::runToEnd;

namespace {

using namespace std::chrono_literals;

// What the signal handler of the measuring process needs, set up before it.
std::string stopScript, stopDir;
// Points into stopScript and stopDir, so neither string may change once this is filled.
std::array<char*, 5> stopArgv{};

// CPU time of all threads of this process, without its children: capture clients and pactl do not
// count here.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Sorts a copy, so the caller's order stays. Needs at least one value; an even count gives the
// upper of the two middle ones.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Counts the lines pactl prints, one per capture stream. The -1 of a failed run can't equal a
// number of started streams, so the wait in measure() tries again.
int sourceOutputs() {
    int status = -1;
    std::string list = runForOutput({"pactl", "list", "short", "source-outputs"}, status);
    if (status != 0) return -1;
    return static_cast<int>(std::count(list.begin(), list.end(), '\n'));
}

PulseAudioPoll measure(int streams, const std::string& captureClient) {
    std::vector<std::unique_ptr<ChildProcess>> clients;
    int started = 0;
    for (int count : streamLayout(streams)) {
        // The number of clients so far picks the device: 120 streams make three clients of 40, so
        // the microphone gets 80 and the monitor 40.
        const char* device = clients.size() % 2 ? "tarnlow-test-speaker.monitor" : "tarnlow-test-mic";
        clients.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{captureClient, "--api", "pulse",
                                                                                  "--streams", std::to_string(count),
                                                                                  "--device", device, "--no-stdin"},
                                                         kOwnStderr));
        auto ready = clients.back()->readLine(120s);
        if (!ready || ready->rfind("ready ", 0) != 0) throw std::runtime_error("a capture client did not get ready");
        started += count;
    }
    // A ready line is the client's own word; this asks the server until it lists exactly as many
    // streams as were started.
    for (auto deadline = Clock::now() + 120s; sourceOutputs() != started;) {
        if (Clock::now() > deadline) throw std::runtime_error("the capture streams did not all start");
        std::this_thread::sleep_for(250ms);
    }
    const pid_t self = getpid();
    // Any other number of holders would put the figures beside a wrong process count. Whatever a
    // first call costs extra is also spent here, ahead of the timed loop.
    if (tarnlow::CoreAudioProcesses::holders().size() != clients.size())
        throw std::runtime_error("a poll does not see every capturing process");
    PulseAudioPoll result{streams, static_cast<int>(clients.size())};
    std::vector<double> cpu, wall, pactl;
    tarnlow::Change change;
    for (int repetition = 0; repetition < 3; ++repetition) {
        // Polls back to back for a second, as the benchmark does on PipeWire.
        int polls = 0;
        const double cpuStart = processCpuSeconds();
        const auto start = Clock::now();
        while (Clock::now() - start < 1s) {
            auto line = change.next(tarnlow::inputBundleIds(tarnlow::CoreAudioProcesses::holders(), self));
            (void)line;
            ++polls;
        }
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        // Microseconds per poll: 0.4 s of CPU over 2000 polls gives 200.
        cpu.push_back((processCpuSeconds() - cpuStart) * 1e6 / polls);
        wall.push_back(elapsed.count() * 1e6 / polls);
        double pactlCpu = 0;
        constexpr int kRuns = 20;
        for (int run = 0; run < kRuns; ++run) {
            auto usage = runToEnd({"pactl", "-f", "json", "list", "source-outputs"});
            if (usage.status != 0) throw std::runtime_error("pactl failed");
            pactlCpu += usage.cpuSeconds;
        }
        pactl.push_back(pactlCpu * 1e6 / kRuns);
    }
    result.pollCpuUs = median(cpu);
    result.pollWallUs = median(wall);
    result.pactlCpuUs = median(pactl);
    // Every client gets the signal before the first wait, so they shut down side by side.
    for (auto& client : clients) client->signal(SIGTERM);
    for (auto& client : clients) client->wait(10s);
    return result;
}

// The measuring process: writes one line per stream count to out, then ends.
[[noreturn]] void measureAndExit(const std::string& sourceDir, const std::string& captureClient,
                                 const std::vector<int>& streams, int out) {
    char dir[] = "/tmp/tarnlow-bench-pa-XXXXXX";
    if (!mkdtemp(dir)) _exit(1);
    stopScript = sourceDir + "/tests/sound-server.sh";
    stopDir = dir;
    stopArgv = {const_cast<char*>("bash"), stopScript.data(), const_cast<char*>("stop"), stopDir.data(), nullptr};
    // Installed once stopArgv is complete and before the server starts, so a signal during the
    // start also runs the stop script. _exit is reached when execv fails.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, [](int) {
            execv("/bin/bash", stopArgv.data());
            _exit(130);
        });
    int code = 0;
    setenv("TARNLOW_SOUND_SERVER", "pulseaudio", 1);
    int status = -1;
    std::string exports = runForOutput({"bash", stopScript, "start", dir}, status);
    if (status != 0) {
        std::cerr << "tarnlow_bench: the private PulseAudio did not start (see its message above)\n";
        code = 1;
    } else {
        setEnvironment(exports);
        try {
            for (int count : streams) {
                auto poll = measure(count, captureClient);
                // Written straight to the descriptor, with no stdio buffer for _exit to drop. The
                // order of the fields must match the fscanf in measurePulseAudioPolls().
                dprintf(out, "%d %d %.3f %.3f %.3f\n", poll.streams, poll.processes, poll.pollCpuUs, poll.pollWallUs,
                        poll.pactlCpuUs);
            }
        } catch (const std::exception& error) {
            std::cerr << "tarnlow_bench: PulseAudio: " << error.what() << "\n";
            code = 1;
        }
    }
    runForOutput({"bash", stopScript, "stop", dir}, status);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    // Unlike exit, this runs no atexit handlers and flushes no stdio buffers copied from the
    // parent by the fork.
    _exit(code);
}

} // namespace

std::optional<std::vector<PulseAudioPoll>> measurePulseAudioPolls(const std::string& sourceDir,
                                                                  const std::string& captureClient,
                                                                  const std::vector<int>& streams) {
    int channel[2];
    if (pipe(channel) != 0) return std::nullopt;
    std::cout.flush();
    pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        close(channel[0]);
        measureAndExit(sourceDir, captureClient, streams, channel[1]);
    }
    // While the parent held a write end of its own, the read loop below would never see the end of
    // the input.
    close(channel[1]);
    std::vector<PulseAudioPoll> polls;
    FILE* in = fdopen(channel[0], "r");
    PulseAudioPoll poll;
    while (in && std::fscanf(in, "%d %d %lf %lf %lf", &poll.streams, &poll.processes, &poll.pollCpuUs, &poll.pollWallUs,
                             &poll.pactlCpuUs) == 5)
        polls.push_back(poll);
    if (in) std::fclose(in);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // The child's exit code is not looked at: a run that failed halfway still returns the counts
    // it finished.
    if (polls.empty()) return std::nullopt;
    return polls;
}

void printPulseAudioSummary(std::ostream& out, const std::vector<PulseAudioPoll>& polls) {
    out << "\nPulseAudio (a private daemon, pulse clients only; measured in a process of its own, medians\n"
           "of three one-second runs of back-to-back polls and of three times 20 pactl runs):\n";
    out << "streams  processes  poll CPU us  poll wall us  pactl CPU us  pactl/poll\n";
    for (const auto& poll : polls) {
        char line[160];
        // The last column is the ratio of the CPU times: 9000 us for pactl against 60 us for a
        // poll prints 150x.
        std::snprintf(line, sizeof line, "%7d  %9d  %11.1f  %12.1f  %12.0f  %9.0fx\n", poll.streams, poll.processes,
                      poll.pollCpuUs, poll.pollWallUs, poll.pactlCpuUs, poll.pactlCpuUs / poll.pollCpuUs);
        out << line;
    }
}

} // namespace bench
