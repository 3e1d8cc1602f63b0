#include "at_pace.hpp"

#include <algorithm>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace bench {

using support::cpuSecondsOf;
using support::peakRssKibOf;
using support::runForOutput;
using support::runToEnd;

std::string& toolBinary() {
    static std::string path = TARNLOW_BINARY;
    return path;
}

namespace {

using namespace std::chrono_literals;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads lines until one satisfies accept; throws when none does in time.
template <typename Accept>
void waitForLine(ChildProcess& tool, Accept accept, const char* what) {
    // One deadline covers all the lines read here, so a tool that keeps printing other lines
    // cannot stretch the wait.
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
        auto line = tool.readLine(deadline - Clock::now());
        if (!line) break;
        if (accept(*line)) return;
    }
    throw std::runtime_error(std::string("latency: no line ") + what);
}

// The CPU a process uses in each burst of activity: its CPU time sampled every
// few milliseconds, the growth between two quiet spells summed into one wake.
class Wakes {
public:
    // Starting from the present total keeps CPU used before the watch out of the first burst.
    explicit Wakes(pid_t pid) : pid_(pid), last_(cpuSecondsOf(pid).value_or(0)) {}

    void sample() {
        const auto now = Clock::now();
        // A failed reading repeats the last value, so it counts as no growth rather than as a drop
        // to zero.
        const double cpu = cpuSecondsOf(pid_).value_or(last_);
        if (cpu > last_) {
            burst_ += cpu - last_;
            lastGrowth_ = now;
        } else if (burst_ > 0 && now - lastGrowth_ > 300ms) {
            // Readings of 1.000, 1.002, 1.003 and then no growth give one wake of 0.003 s, stored
            // at the first sample more than 300 ms after the last growth. A burst still open when
            // sampling ends is not stored.
            wakes_.push_back(burst_);
            burst_ = 0;
        }
        last_ = cpu;
    }

    void addTo(PaceFigures& figures) {
        figures.bursts = static_cast<int>(wakes_.size());
        if (wakes_.empty()) return;
        std::sort(wakes_.begin(), wakes_.end());
        figures.wakeMedianSeconds = wakes_[wakes_.size() / 2];
        for (double wake : wakes_) {
            if (wake <= 10 * figures.wakeMedianSeconds) continue;
            ++figures.longWakes;
            figures.longWakeCpuSeconds += wake;
        }
    }

private:
    pid_t pid_;
    double last_;
    double burst_ = 0;
    // Read only while burst_ is above 0, and by then sample() has set it.
    Clock::time_point lastGrowth_;
    std::vector<double> wakes_;
};

// How often every thread of pid has slept and been woken so far.
std::optional<long> switchesOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
    if (error) return std::nullopt;
    return total;
}

// One program watched: its CPU, wakes and switches from start() to stop().
class Watched {
public:
    Watched(std::string name, ChildProcess& process) : process_(process), wakes_(process.pid()) {
        figures_.name = std::move(name);
    }
    void start() {
        cpu_ = cpuSecondsOf(process_.pid());
        switches_ = switchesOf(process_.pid());
    }
    void sample() { wakes_.sample(); }
    PaceFigures stop() {
        const auto cpu = cpuSecondsOf(process_.pid());
        const auto peak = peakRssKibOf(process_.pid());
        if (!cpu_ || !cpu || !peak) throw std::runtime_error("pace watch: cannot read " + figures_.name);
        figures_.cpuSeconds = *cpu - *cpu_;
        figures_.peakRssKib = *peak;
        if (auto switches = switchesOf(process_.pid()); switches && switches_)
            figures_.switches = *switches - *switches_;
        wakes_.addTo(figures_);
        return figures_;
    }

private:
    ChildProcess& process_;
    Wakes wakes_;
    PaceFigures figures_;
    std::optional<double> cpu_;
    std::optional<long> switches_;
};

// System calls of pid over seconds, per 2 s, counted by strace apart from the
// CPU figures (it slows what it watches); none without strace.
double syscallsPerPoll(pid_t pid, int seconds) {
    int status = 0;
    runForOutput({"sh", "-c", "command -v strace"}, status);
    if (status != 0) return -1;
    const std::string out = "/tmp/tarnlow-bench-strace-" + std::to_string(getpid());
    runForOutput(
        {"timeout", "-s", "INT", std::to_string(seconds), "strace", "-c", "-o", out, "-p", std::to_string(pid)},
        status);
    std::string report = runForOutput({"cat", out}, status);
    unlink(out.c_str());
    // Its last line: "100.00  seconds  usecs/call  calls  [errors]  total".
    std::istringstream lines(report);
    double perPoll = -1;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
        if (words.size() >= 5 && words.back() == "total") perPoll = std::stod(words[3]) / (seconds / 2.0);
    }
    return perPoll;
}

// Reads the tool's lines until the one that says the capture clients run.
// With --camera a line carries both sets: what is read is the input one.
void awaitCapture(ChildProcess& tool, int processes) {
    const std::string expected = processes > 0 ? R"("inputApps":["capture_client"]})" : R"("inputApps":[]})";
    const auto deadline = Clock::now() + 15s;
    for (;;) {
        auto line = tool.readLine(deadline - Clock::now());
        if (!line) throw std::runtime_error("pace watch: the capture clients are not reported");
        if (line->ends_with(expected)) return;
    }
}

// A build to run, and its arguments after it: "PATH ARG...".
std::vector<std::string> commandOf(const std::string& entry) {
    std::vector<std::string> words;
    std::istringstream in(entry);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// A camera in the graph as a webcam's node is there: a live video source
// that nothing reads, made by GStreamer's PipeWire sink.
void startVirtualCamera(std::optional<ChildProcess>& camera) {
    const std::string caps = "video/x-raw,format=YUY2,width=160,height=120,framerate=10/1";
    camera.emplace(std::vector<std::string>{"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!", caps,
                                            "!", "pipewiresink", "mode=provide", "client-name=tarnlow-camera",
                                            "stream-properties=props,node.name=tarnlow-camera,"
                                            "media.class=Video/Source,media.role=Camera"},
                   kOwnStderr);
    std::this_thread::sleep_for(2s); // the node is made and settles
    if (camera->wait(0s))
        throw std::runtime_error("pace watch: the virtual camera did not start (gstreamer1.0-pipewire)");
}

} // namespace

Latencies latencies(SoundScenario& scenario, const std::string& api, int runs) {
    scenario.use(0);
    const bool native = api == "native";
    Latencies result{native ? "pw-record" : "parecord", {}, {}};
    // The name to look for in the tool's line, which differs from the command that is started:
    // pw-record is awaited as pw-cat, parecord as pacat.
    const std::string name = native ? "pw-cat" : "pacat";
    ChildProcess tool({toolBinary()}, kOwnStderr);
    waitForLine(
        tool, [](const std::string& line) { return line == R"({"inputApps":[]})"; }, "at start");
    // Starts fall anywhere in the tool's 2 s period.
    std::mt19937 random(7);
    // The fixed seed gives the same pauses again in the next run of the same build, so two runs
    // differ less by chance.
    std::uniform_int_distribution<int> pause(300, 1300);
    const std::string file = "/tmp/tarnlow-bench-" + std::to_string(getpid()) + ".wav";
    // Read after the first line has come, so the tool's own start is not counted.
    const auto cpuBefore = cpuSecondsOf(tool.pid());
    for (int run = 0; run < runs; ++run) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        // The clock starts before the recorder is spawned, so startMs includes launching it and
        // its connection to the server.
        auto start = Clock::now();
        ChildProcess recorder(native ? std::vector<std::string>{"pw-record", "--target", "tarnlow-test-mic", file}
                                     : std::vector<std::string>{"parecord", "--device=tarnlow-test-mic", file},
                              kOwnStderr);
        waitForLine(
            tool, [&](const std::string& line) { return line.find('"' + name + '"') != std::string::npos; },
            "naming the recorder");
        result.startMs.push_back(millisecondsSince(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        start = Clock::now();
        recorder.signal(SIGTERM);
        waitForLine(
            tool, [](const std::string& line) { return line == R"({"inputApps":[]})"; }, "after the stop");
        result.stopMs.push_back(millisecondsSince(start));
        // Gives the recorder time to end before the next run writes to the same file.
        recorder.wait(5s);
    }
    unlink(file.c_str());
    // The second reading needs the tool still running, so it comes before its input is closed. If
    // either reading is missing, toolCpuSeconds stays 0.
    if (auto cpuAfter = cpuSecondsOf(tool.pid()); cpuBefore && cpuAfter) result.toolCpuSeconds = *cpuAfter - *cpuBefore;
    tool.closeStdin();
    tool.wait(5s);
    return result;
}

PaceWatch paceWatch(SoundScenario& scenario, int processes, int seconds, const std::vector<std::string>& besides,
                    bool withPactl, bool camera) {
    scenario.use(0);
    std::optional<ChildProcess> cameraNode;
    if (camera) startVirtualCamera(cameraNode);
    std::deque<ChildProcess> clients;
    for (int i = 0; i < processes; ++i) {
        clients.emplace_back(std::vector<std::string>{TARNLOW_CAPTURE_CLIENT, "--api", i % 2 ? "pulse" : "native"},
                             kOwnStderr);
        if (!clients.back().readLine(30s)) throw std::runtime_error("pace watch: a capture client did not start");
    }
    std::vector<std::string> binaries{toolBinary()};
    binaries.insert(binaries.end(), besides.begin(), besides.end());
    std::deque<ChildProcess> tools;
    for (const auto& binary : binaries) {
        tools.emplace_back(commandOf(binary), kOwnStderr);
        awaitCapture(tools.back(), processes);
    }
    ChildProcess bare({TARNLOW_BARE_TIMER}, kOwnStderr);
    std::this_thread::sleep_for(3s); // what follows the start settles
    auto quiet = [&] {
        for (auto& tool : tools)
            if (tool.readLine(0s)) throw std::runtime_error("pace watch: the tool wrote a line while nothing changed");
    };
    quiet();

    std::deque<Watched> watched;
    for (std::size_t i = 0; i < tools.size(); ++i) watched.emplace_back(binaries[i], tools[i]);
    watched.emplace_back("bare timer", bare);
    for (auto& program : watched) program.start();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        for (auto& program : watched) program.sample();
    }
    PaceWatch watch;
    watch.processes = processes;
    watch.seconds = seconds;
    for (auto& program : watched) watch.tools.push_back(program.stop());
    watch.bare = watch.tools.back();
    watch.tools.pop_back();
    for (std::size_t i = 0; i < tools.size(); ++i)
        watch.tools[i].syscallsPerPoll = syscallsPerPoll(tools[i].pid(), seconds);
    quiet();
    for (auto& tool : tools) tool.closeStdin();
    bare.closeStdin();
    for (auto& tool : tools) tool.wait(5s);
    bare.wait(5s);

    // What a controlling program would pay instead at the same pace.
    for (int run = 0; withPactl && run < seconds / 2; ++run) {
        std::this_thread::sleep_for(2s);
        auto usage = runToEnd({"pactl", "-f", "json", "list", "source-outputs"});
        if (usage.status != 0) throw std::runtime_error("pace watch: pactl failed");
        watch.pactlCpuSeconds += usage.cpuSeconds;
        ++watch.pactlRuns;
    }
    return watch;
}

} // namespace bench
