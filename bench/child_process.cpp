/*
 * Starts commands with posix_spawn and learns their cost from the kernel: through wait4 once they
 * have ended, or from /proc while they run. A ChildProcess keeps both pipes and the pid for a
 * longer exchange, while the one-shot functions start, drain and reap a command in one call. Pipes
 * and /dev/null are opened close-on-exec, so a child gets just the copies placed at 0 and 1;
 * otherwise a later child could hold an earlier one's input open and hide its end. A reaped pid is
 * replaced by -1, because the system may give the number to another process.
 */
#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace bench {

namespace {

// The pointers lead into the caller's strings, so the vector must outlive this object and stay
// unchanged. The closing null marks the end of the list for posix_spawnp.
struct Argv {
    std::vector<char*> pointers;
    explicit Argv(const std::vector<std::string>& argv) {
        for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
        pointers.push_back(nullptr);
    }
};

// posix_spawn (vfork-like: the cost of starting a child does not grow with
// this process's size) with descriptors 0 and 1 as given.
pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    Argv args(argv);
    pid_t pid = -1;
    // Searches PATH, and returns the error number instead of setting errno. argv must hold at
    // least the command.
    int error = posix_spawnp(&pid, args.pointers[0], &actions, nullptr, args.pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    return pid;
}

Usage usageOf(int status, const rusage& usage) {
    Usage result;
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

Usage waitFor(pid_t pid) {
    int status = 0;
    rusage usage{};
    // Blocks without a limit; a signal handled meanwhile just restarts the wait.
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) throw std::runtime_error("wait4 failed");
    return usageOf(status, usage);
}

int devNull(int flags) {
    int fd = open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open /dev/null");
    return fd;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    try {
        pid_ = spawn(argv, in[0], out[1]);
    } catch (...) {
        // The destructor does not run when a constructor throws, so all four ends are closed here.
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        throw;
    }
    close(in[0]);
    // If this process kept the writing end, readLine would never see the output end.
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), in_(other.in_), out_(other.out_), buffer_(std::move(other.buffer_)) {
    // The emptied source then closes and kills nothing in its destructor.
    other.pid_ = other.in_ = other.out_ = -1;
}

ChildProcess::~ChildProcess() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    // The check matters: kill with -1 would signal every process this one may signal. A child that
    // has ended but is not reaped still owns its pid, so killing it hits no other.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::optional<std::string> ChildProcess::readLine(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The buffer is searched first because one read can bring several lines: after "a\nb\n"
        // this call returns a, and the next returns b without touching the pipe.
        if (auto eol = buffer_.find('\n'); eol != std::string::npos) {
            std::string line = buffer_.substr(0, eol);
            buffer_.erase(0, eol + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || out_ < 0) return std::nullopt;
        pollfd fd{out_, POLLIN, 0};
        int ready = poll(&fd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Text without a final newline stays in buffer_ when the output ends and is not returned.
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool ChildProcess::write(const std::string& text) {
    std::size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
        // A pipe may take only part of the text, so the loop goes on from what was accepted.
        ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return in_ >= 0;
}

void ChildProcess::closeStdin() {
    if (in_ >= 0) close(in_);
    // Marks the end as closed, so a second call or the destructor does not close a number that may
    // be in use again.
    in_ = -1;
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

// Asks every millisecond without blocking, at least once even with a zero timeout. When time runs
// out the child is left running and still owned. Once it has been reaped, further calls return
// nothing.
std::optional<Usage> ChildProcess::wait(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        rusage usage{};
        pid_t done = wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) {
            pid_ = -1;
            return usageOf(status, usage);
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

Usage runToEnd(const std::vector<std::string>& argv) {
    int in = devNull(O_RDONLY), out = devNull(O_WRONLY);
    pid_t pid = -1;
    try {
        pid = spawn(argv, in, out);
    } catch (...) {
        close(in);
        close(out);
        throw;
    }
    close(in);
    close(out);
    return waitFor(pid);
}

std::string runForOutput(const std::vector<std::string>& argv, int& status) {
    int in = devNull(O_RDONLY);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in);
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = -1;
    try {
        pid = spawn(argv, in, out[1]);
    } catch (...) {
        for (int fd : {in, out[0], out[1]}) close(fd);
        throw;
    }
    close(in);
    // The loop below ends only when no writing end is open, so this copy has to go first.
    close(out[1]);
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // Reaping comes after the output is drained: a child that had filled the pipe would block, and
    // waiting for it first would never end.
    status = waitFor(pid).status;
    return text;
}

// Adds up the first schedstat field of each thread: 1500000 ns and 500000 ns make 0.002 s. Threads
// that have ended are no longer listed, so a later total can be lower.
std::optional<double> cpuSecondsOf(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return std::nullopt;
    double total = 0;
    bool any = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long ns = 0;
        // A thread may end between the listing and this read; it is then skipped. Nothing is
        // returned if no thread could be read, which keeps that apart from a true 0.
        if (schedstat >> ns) {
            total += double(ns) / 1e9;
            any = true;
        }
    }
    closedir(dir);
    if (!any) return std::nullopt;
    return total;
}

// From "VmHWM:  5120 kB", substr(6) drops the label, and stol skips the blanks and stops before
// the unit: 5120. A process that has ended but is not yet reaped has no such line, so read this
// while it runs.
std::optional<long> peakRssKibOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return std::nullopt;
}

std::string& toolBinary() {
    static std::string path = TARNLOW_BINARY;
    return path;
}

} // namespace bench
