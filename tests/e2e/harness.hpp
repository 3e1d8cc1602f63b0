#pragma once

// Processes and a private sound server for end-to-end tests.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Paths the build passes in (or the environment's TARNLOW_TEST_*: copies of them).
std::string tarnlowPath();
std::string captureClientPath();
std::string sourceDir();
std::string jackClientPath();

// A child process with pipes on its standard streams. Killed when dropped.
class Child {
public:
    struct Options {
        bool pipeStdin = true;
        bool closeStdin = false; // start with descriptor 0 closed
        std::string stdinFile;   // or redirected from this file
        bool ignoreSigpipe = false; // start with SIGPIPE ignored, as some parents leave it
        bool closeStderr = false;   // start with descriptor 2 closed (2>&-)
        // Changes to the environment it inherits: a variable set, or without a value unset.
        std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    };

    explicit Child(const std::vector<std::string>& argv, const Options& options);
    explicit Child(const std::vector<std::string>& argv) : Child(argv, Options{}) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The next line of standard output, without its newline; nothing when
    // none comes within timeout or the output ends.
    std::optional<std::string> readLine(Clock::duration timeout);
    // Lines until one satisfies accept (that one included) or timeout runs out.
    template <typename Accept>
    std::vector<std::string> readUntil(Accept accept, Clock::duration timeout);
    void write(std::string_view text);
    void closeStdin();
    // Stops reading the child's standard output: its next write finds no reader.
    void closeStdout();
    void signal(int sig);
    // Exit status (or 128 + signal), or nothing while it still runs after timeout.
    std::optional<int> wait(Clock::duration timeout);
    // What the child wrote to standard error so far (after it ended: all).
    std::string errorOutput();
    // Where a child that still runs is: its state, the system call it waits
    // in, and its stack when gdb is at hand. For the message of a failure.
    std::string whereItIs();

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string buffer_;
    std::string errors_;
    std::optional<int> status_;
};

template <typename Accept>
std::vector<std::string> Child::readUntil(Accept accept, Clock::duration timeout) {
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto line = readLine(deadline - Clock::now());
        if (!line) break;
        lines.push_back(*line);
        if (accept(*line)) break;
    }
    return lines;
}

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

    Server kind_;
    std::string dir_;
    bool started_ = false;
    std::string error_;
};

// Runs a shell command; its standard output, and its status when asked for.
std::string run(const std::string& command, int* status = nullptr);

// Skips the test, or fails it under CI=true where skipping would hide a broken setup.
#define E2E_REQUIRE(condition, why)                                                        \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            if (e2e::underCi()) FAIL() << why;                                             \
            GTEST_SKIP() << why;                                                           \
        }                                                                                  \
    } while (0)

bool underCi();

// The capture client, started and connected.
struct Recorder {
    Child process;
    pid_t capturer; // the process that owns its streams
};
Recorder startCaptureClient(const std::vector<std::string>& args);

} // namespace e2e
