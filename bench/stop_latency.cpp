// tarnlow_stop_latency: how soon the tool's line follows a recorder that
// pauses (its process lives on) and one that resumes, on a private PipeWire
// (native and pulse clients) and a private PulseAudio (pulse clients).
//
//   tarnlow_stop_latency [--runs=100] [--servers=pipewire,pulseaudio]
//
// For each server and client API, one capture client is resumed and paused
// `runs` times, 0.3 to 1.3 s apart at random, with the tool watching. The time
// runs from just before the command is written to the client to the line
// that names it (a start) or no longer does (a stop). A stop is held back by
// the time a process seen capturing stays reported; a start is not.
// It starts and stops its own servers (tests/sound-server.sh); never ctest.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sound_scenario.hpp"

namespace {

using namespace std::chrono_literals;
using bench::ChildProcess;
using bench::Clock;

const std::string kEmpty = R"({"inputApps":[]})";

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename Accept>
void waitForLine(ChildProcess& process, Accept accept, const std::string& what) {
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
        auto line = process.readLine(deadline - Clock::now());
        if (!line) break;
        if (accept(*line)) return;
    }
    throw std::runtime_error("no line " + what);
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    // Nearest rank.
    auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p * double(values.size()))));
    return values[rank - 1];
}

struct Measured {
    std::string server, api;
    std::vector<double> startMs, stopMs;
};

Measured measure(const std::string& server, const std::string& api, int runs) {
    Measured result{server, api, {}, {}};
    ChildProcess client({TARNLOW_CAPTURE_CLIENT, "--api", api, "--start-paused"}, bench::kOwnStderr);
    waitForLine(
        client, [](const std::string& line) { return line.rfind("ready ", 0) == 0; }, "from the client");
    ChildProcess tool({TARNLOW_BINARY}, bench::kOwnStderr);
    waitForLine(
        tool, [](const std::string& line) { return line == kEmpty; }, "at start");
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(300, 1300);
    const auto names = [](const std::string& line) { return line.find("\"capture_client\"") != std::string::npos; };
    for (int run = 0; run < runs; ++run) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        auto start = Clock::now();
        client.write("resume\n");
        waitForLine(tool, names, "naming the recorder");
        result.startMs.push_back(millisecondsSince(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        start = Clock::now();
        client.write("pause\n");
        waitForLine(
            tool, [](const std::string& line) { return line == kEmpty; }, "after the pause");
        result.stopMs.push_back(millisecondsSince(start));
    }
    tool.closeStdin();
    tool.wait(5s);
    client.closeStdin();
    client.wait(5s);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 100;
    std::vector<std::string> servers = {"pipewire", "pulseaudio"};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--runs=", 0) == 0) {
            runs = std::stoi(arg.substr(7));
        } else if (arg.rfind("--servers=", 0) == 0) {
            servers.clear();
            std::string list = arg.substr(10);
            for (std::size_t at = 0; at <= list.size();) {
                auto comma = std::min(list.find(',', at), list.size());
                servers.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else {
            std::cerr << "usage: tarnlow_stop_latency [--runs=N] [--servers=pipewire,pulseaudio]\n";
            return 2;
        }
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, [](int) { bench::SoundScenario::stopFromSignal(); });
    std::vector<Measured> all;
    for (const auto& server : servers) {
        try {
            setenv("TARNLOW_SOUND_SERVER", server.c_str(), 1);
            bench::SoundScenario scenario(TARNLOW_SOURCE_DIR, TARNLOW_CAPTURE_CLIENT);
            for (const char* api : {"native", "pulse"}) {
                if (server == "pulseaudio" && std::string(api) == "native") continue;
                std::cout << server << ", " << api << " client: " << runs << " resumes and pauses..." << std::endl;
                all.push_back(measure(server, api, runs));
            }
        } catch (const std::exception& error) {
            std::cerr << "tarnlow_stop_latency: " << server << ": " << error.what() << "\n";
        }
    }
    unsetenv("TARNLOW_SOUND_SERVER");
    std::printf("\n| server | client | runs | start, median ms | start, p95 ms | stop, median ms | stop, p95 ms | "
                "stop, max ms |\n|---|---|--:|--:|--:|--:|--:|--:|\n");
    for (const auto& m : all) {
        if (m.stopMs.empty()) continue;
        std::printf("| %s | %s | %zu | %.0f | %.0f | %.0f | %.0f | %.0f |\n", m.server.c_str(), m.api.c_str(),
                    m.stopMs.size(), percentile(m.startMs, 0.5), percentile(m.startMs, 0.95), percentile(m.stopMs, 0.5),
                    percentile(m.stopMs, 0.95), *std::max_element(m.stopMs.begin(), m.stopMs.end()));
    }
    return 0;
}
