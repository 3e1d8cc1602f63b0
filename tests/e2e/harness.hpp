#pragma once

// A private sound server and the capture client for end-to-end tests.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "child_process.hpp"

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Paths the build passes in (or the environment's TARNLOW_TEST_*: copies of them).
std::string tarnlowPath();
std::string captureClientPath();
std::string sourceDir();
std::string jackClientPath();
// The directory of the attack fixtures (tests/attacks/), built.
std::string attacksDir();
// An attack fixture, by its name.
std::string attackPath(const std::string& name);

using support::ChildProcess;

// The kinds of sound server the tool watches.
enum class Server { PipeWire, PulseAudio };

// A private sound server, with a virtual microphone "tarnlow-test-mic" and a
// virtual speaker "tarnlow-test-speaker", whose environment this test process
// and its children use: a PipeWire with its pulse server, or a PulseAudio
// daemon. settings are given to tests/sound-server.sh as environment ("NAME=value").
class SoundServer {
public:
    explicit SoundServer(Server kind = Server::PipeWire, const std::vector<std::string>& settings = {});
    ~SoundServer();
    bool started() const { return started_; }
    Server kind() const { return kind_; }
    const std::string& dir() const { return dir_; }
    // The daemon itself: pipewire, or pulseaudio.
    pid_t daemonPid() const { return pidOf(name()); }
    // What pulse clients connect to: pipewire-pulse, or the PulseAudio daemon.
    pid_t pulsePid() const { return pidOf(kind_ == Server::PipeWire ? "pipewire-pulse" : "pulseaudio"); }
    // The daemon's executable name: what the server's own capture is reported as.
    std::string name() const { return kind_ == Server::PipeWire ? "pipewire" : "pulseaudio"; }
    std::string startError() const { return error_; }

private:
    pid_t pidOf(const std::string& name) const;
    void tellHowItWent() const;

    Server kind_;
    std::string dir_;
    bool started_ = false;
    std::string error_;
};

// Runs a shell command; its standard output, and its status when asked for.
std::string run(const std::string& command, int* status = nullptr);

// Skips the test, or fails it under CI=true where skipping would hide a broken setup.
#define E2E_REQUIRE(condition, why)                                                                                    \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            if (e2e::underCi()) FAIL() << why;                                                                         \
            GTEST_SKIP() << why;                                                                                       \
        }                                                                                                              \
    } while (0)

bool underCi();

// The capture client, started and connected.
struct Recorder {
    ChildProcess process;
    pid_t capturer; // the process that owns its streams
};
Recorder startCaptureClient(const std::vector<std::string>& args);

} // namespace e2e
