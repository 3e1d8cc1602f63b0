#pragma once

// Child processes for the benchmarks, and what the kernel says they cost.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// What a process that has ended cost, from wait4.
struct Usage {
    double cpuSeconds = 0;  // user + system
    int status = -1;        // exit status, or 128 + signal
};

// A child with a pipe on standard input and one on standard output; standard
// error is inherited. Killed and reaped when dropped.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The next line of standard output without its newline; nothing when none
    // comes within timeout or the output ends.
    std::optional<std::string> readLine(Clock::duration timeout);
    void closeStdin();
    // Writes all of text to its standard input; false when it cannot.
    bool write(const std::string& text);
    void signal(int sig);
    // Waits at most timeout for the child to end.
    std::optional<Usage> wait(Clock::duration timeout);

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

// Runs argv to its end with standard input and output on /dev/null.
Usage runToEnd(const std::vector<std::string>& argv);

// Runs argv to its end and returns its standard output; status gets its exit status.
std::string runForOutput(const std::vector<std::string>& argv, int& status);

// CPU time a live process has used so far, all its threads, from
// /proc/PID/task/*/schedstat (nanosecond resolution, unlike /proc/PID/stat).
std::optional<double> cpuSecondsOf(pid_t pid);

// VmHWM of a live process.
std::optional<long> peakRssKibOf(pid_t pid);

// The tool the benchmarks run: this build's, or the one --tool names.
std::string& toolBinary();

} // namespace bench
