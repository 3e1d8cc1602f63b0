#pragma once

// Child processes for the end-to-end tests, the soak test and the benchmarks:
// started with pipes on their standard streams, read line by line, written
// to, signalled, waited for with what they cost. Every system call here is
// retried when a signal interrupts it; failures to start throw with the
// reason.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace support {

using Clock = std::chrono::steady_clock;

// What a process that has ended cost, from wait4.
struct Usage {
    double cpuSeconds = 0; // user + system
    int status = -1;       // exit status, or 128 + signal
};

// A child process with pipes on its standard streams (as Options says).
// argv[0] is looked up in PATH when it has no slash. Killed (with its group,
// when it leads one) and reaped when dropped.
class ChildProcess {
public:
    struct Options {
        bool pipeStdin = true;
        bool closeStdin = false;    // start with descriptor 0 closed
        std::string stdinFile;      // or redirected from this file
        bool ignoreSigpipe = false; // start with SIGPIPE ignored, as some parents leave it
        bool closeStderr = false;   // start with descriptor 2 closed (2>&-)
        // Changes to the environment it inherits: a variable set, or without a value unset.
        std::vector<std::pair<std::string, std::optional<std::string>>> environment;
        bool inheritStderr = false; // standard error is this process's (errorOutput() stays empty)
        bool ownGroup = false;      // a process group of its own, led by the child (signalGroup)
    };

    // Throws std::runtime_error when the child cannot be started (a pipe, or
    // the program: not found, not executable, or stdinFile not readable).
    explicit ChildProcess(const std::vector<std::string>& argv, const Options& options);
    explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The next line of standard output, without its newline; nothing when
    // none comes within timeout or the output ends.
    std::optional<std::string> readLine(Clock::duration timeout);
    // Lines until one satisfies accept (that one included) or timeout runs out.
    template <typename Accept>
    std::vector<std::string> readUntil(Accept accept, Clock::duration timeout);
    // Writes all of text to its standard input; false when it cannot (its
    // reader has gone: that takes neither this process nor the test down).
    bool write(std::string_view text);
    void closeStdin();
    // Stops reading the child's standard output: its next write finds no reader.
    void closeStdout();
    void signal(int sig);
    // The signal to every process of its group (one started with ownGroup).
    void signalGroup(int sig);
    // Exit status (or 128 + signal), or nothing while it still runs after
    // timeout. Throws std::runtime_error when the child cannot be waited for.
    std::optional<int> wait(Clock::duration timeout);
    // Its status and CPU time, once wait() has seen it end.
    std::optional<Usage> usage() const { return usage_; }
    // What the child wrote to standard error so far (after it ended: all).
    std::string errorOutput();
    // Where a child that still runs is: its state, the system call it waits
    // in, and its stack when gdb is at hand. For the message of a failure.
    std::string whereItIs();

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool ownGroup_ = false;
    std::string buffer_;
    std::string errors_;
    std::optional<Usage> usage_;
};

template <typename Accept>
std::vector<std::string> ChildProcess::readUntil(Accept accept, Clock::duration timeout) {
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

// Runs argv to its end with standard input and output on /dev/null (standard
// error inherited). Throws std::runtime_error when it cannot be started.
Usage runToEnd(const std::vector<std::string>& argv);

// Runs argv to its end with standard input on /dev/null and returns its
// standard output; status gets its exit status (or 128 + signal). Throws
// std::runtime_error when it cannot be started.
std::string runForOutput(const std::vector<std::string>& argv, int& status);

// CPU time a live process has used so far, all its threads, from
// /proc/PID/task/*/schedstat (nanosecond resolution, unlike /proc/PID/stat).
std::optional<double> cpuSecondsOf(pid_t pid);

// VmHWM of a live process.
std::optional<long> peakRssKibOf(pid_t pid);

} // namespace support
