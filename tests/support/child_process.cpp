#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace support {

namespace {

std::string reason(int error) { return std::strerror(error); }

void closeDescriptor(int& fd) {
    // Not retried on EINTR: Linux has released the descriptor by then.
    if (fd >= 0) ::close(fd);
    // Marks it closed, so closing again does nothing; the destructors and the catch blocks below
    // count on that.
    fd = -1;
}

// Both ends of a pipe, closed when dropped unless taken.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int ends[2];
        // Without O_CLOEXEC a child started later would inherit the write end of an earlier
        // child's input, and closeStdin could no longer give that child its end of file. The
        // copies dup2 makes on 0, 1 and 2 do not carry the flag.
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe: " + reason(errno));
        read = ends[0];
        write = ends[1];
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        closeDescriptor(read);
        closeDescriptor(write);
    }
    // Hands the descriptor over and leaves -1 behind, so the destructor passes over it.
    static int take(int& fd) { return std::exchange(fd, -1); }
};

int openDevNull(int flags) {
    int fd;
    do fd = ::open("/dev/null", flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::runtime_error("cannot open /dev/null: " + reason(errno));
    return fd;
}

// What the child's descriptors 0, 1 and 2 are: one of ours (-1: the same as
// this process's), or closed, or (for 0) a file.
struct Streams {
    int in = -1, out = -1, err = -1;
    bool closeIn = false, closeErr = false;
    std::string inFile;
    bool ownGroup = false; // a process group of its own
};

using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) result.emplace_back(*entry);
    for (const auto& change : changes) {
        const std::string& name = change.first; // a plain reference: clang 14 cannot capture a binding
        const std::optional<std::string>& value = change.second;
        // The = has to follow the name directly: a change to PATH drops "PATH=/bin" but keeps
        // "PATHS=x". Without a value the variable is just removed.
        std::erase_if(result, [&](const std::string& entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
        });
        if (value) result.push_back(name + "=" + *value);
    }
    return result;
}

// The pointers lead into the given strings, which must outlive the result unchanged. The closing
// null is how exec finds the end of the list.
std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Starting children one at a time, as SIGPIPE's disposition is changed for
// the moment one starts that should find it ignored.
std::mutex spawning;

// posix_spawn (vfork-like: the cost of starting a child does not grow with
// this process's size, which the benchmarks measure), with the streams as
// given. A program that cannot be run, or a stdinFile that cannot be opened,
// is an exception here rather than a child that ends at once.
pid_t spawn(const std::vector<std::string>& argv, const Streams& streams, const EnvironmentChanges& changes,
            bool ignoreSigpipe) {
    if (argv.empty() || argv[0].empty()) throw std::runtime_error("cannot start a process without a program");
    posix_spawn_file_actions_t actions;
    if (int error = posix_spawn_file_actions_init(&actions))
        throw std::runtime_error("cannot start " + argv[0] + ": " + reason(error));
    int error = 0;
    if (streams.closeIn)
        error = posix_spawn_file_actions_addclose(&actions, 0);
    else if (!streams.inFile.empty())
        error = posix_spawn_file_actions_addopen(&actions, 0, streams.inFile.c_str(), O_RDONLY, 0);
    else if (streams.in >= 0)
        error = posix_spawn_file_actions_adddup2(&actions, streams.in, 0);
    if (!error && streams.out >= 0) error = posix_spawn_file_actions_adddup2(&actions, streams.out, 1);
    if (!error && streams.closeErr)
        error = posix_spawn_file_actions_addclose(&actions, 2);
    else if (!error && streams.err >= 0)
        error = posix_spawn_file_actions_adddup2(&actions, streams.err, 2);

    const auto args = pointersTo(argv);
    std::vector<std::string> environment;
    if (!changes.empty()) environment = environmentWith(changes);
    const auto envp = pointersTo(environment);

    posix_spawnattr_t attributes;
    const bool haveAttributes = !error && !(error = posix_spawnattr_init(&attributes));
    if (!error && streams.ownGroup) {
        error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        if (!error) error = posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    if (!error) {
        std::lock_guard lock(spawning);
        // A child keeps the signals its parent ignores, and only those:
        // ignoring SIGPIPE here for the moment it starts is how it starts so.
        struct sigaction ignore {
        }, before{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (ignoreSigpipe) sigaction(SIGPIPE, &ignore, &before);
        error =
            posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), changes.empty() ? environ : envp.data());
        if (ignoreSigpipe) sigaction(SIGPIPE, &before, nullptr);
    }
    if (haveAttributes) posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error) {
        std::string what = "cannot start " + argv[0];
        if (!streams.inFile.empty()) what += " (standard input from " + streams.inFile + ")";
        throw std::runtime_error(what + ": " + reason(error));
    }
    return pid;
}

Usage usageOf(int status, const rusage& usage) {
    Usage result;
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // A death by signal is reported as shells do, 128 plus its number: SIGKILL, 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Blocks until pid ends.
Usage waitFor(pid_t pid) {
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            throw std::runtime_error("cannot wait for process " + std::to_string(pid) + ": " + reason(errno));
    return usageOf(status, usage);
}

// Keeps the time within what poll takes, where a negative number would mean waiting for ever: -5
// ms gives 0, and 20 days (1,728,000,000 ms) are cut to 1,000,000,000. Fractions are dropped, so
// 1.9 ms gives 1.
int milliseconds(Clock::duration d) {
    auto count = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return count < 0 ? 0 : count > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(count);
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    std::optional<Pipe> in, err;
    Pipe out;
    if (options.pipeStdin && !options.closeStdin && options.stdinFile.empty()) in.emplace();
    if (!options.closeStderr && !options.inheritStderr) err.emplace();
    Streams streams;
    streams.in = in ? in->read : -1;
    streams.out = out.write;
    streams.err = err ? err->write : -1;
    streams.closeIn = options.closeStdin;
    streams.closeErr = options.closeStderr;
    streams.inFile = options.closeStdin ? "" : options.stdinFile;
    streams.ownGroup = options.ownGroup;
    pid_ = spawn(argv, streams, options.environment, options.ignoreSigpipe);
    ownGroup_ = options.ownGroup;
    if (in) in_ = Pipe::take(in->write);
    out_ = Pipe::take(out.read);
    if (err) {
        err_ = Pipe::take(err->read);
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), in_(std::exchange(other.in_, -1)), out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)), ownGroup_(other.ownGroup_), buffer_(std::move(other.buffer_)),
      errors_(std::move(other.errors_)), usage_(other.usage_) {}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !usage_) {
        ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
    for (int* fd : {&in_, &out_, &err_}) closeDescriptor(*fd);
}

// Returns the next line without its newline, or nothing on timeout, at the end of the output or
// after closeStdout. Lines already in buffer_ are served first, without touching the pipe: when
// "a\nb\n" arrives in one read, the second call finds b there.
std::optional<std::string> ChildProcess::readLine(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        pollfd fd{out_, POLLIN, 0};
        // Only the time left, so interruptions and half lines do not extend the wait. Past the
        // deadline it is 0, which still picks up output that is already there.
        int ready = ::poll(&fd, 1, milliseconds(deadline - Clock::now()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw std::runtime_error("cannot poll a child's output: " + reason(errno));
        if (ready == 0) return std::nullopt;
        char chunk[65536];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Blocks while the pipe is full and goes on after short writes. On false, part of the text may
// already have reached the child.
bool ChildProcess::write(std::string_view text) {
    if (in_ < 0) return false;
    // A child that has died must not take this process with it: SIGPIPE is
    // held back for this thread, and one that came is taken before it is let through.
    sigset_t pipe, before;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    bool written = true;
    while (!text.empty()) {
        ssize_t n = ::write(in_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno == EPIPE) {
                // Zero, so the call returns at once instead of hanging should no signal be
                // pending.
                timespec now{};
                while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {}
            }
            written = false;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // Restores the old mask rather than unblocking SIGPIPE, which the caller may have blocked
    // itself.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written;
}

void ChildProcess::closeStdin() { closeDescriptor(in_); }

void ChildProcess::closeStdout() { closeDescriptor(out_); }

void ChildProcess::signal(int sig) {
    // Not once reaped: the pid may be another process's by now.
    if (pid_ > 0 && !usage_) ::kill(pid_, sig);
}

void ChildProcess::signalGroup(int sig) {
    // The group lives as long as its leader, which is not reaped before this.
    if (pid_ > 0 && !usage_) ::kill(-pid_, sig);
}

// Looks every millisecond, as wait4 takes no timeout; even a timeout of zero looks once. After the
// child is reaped the stored status is returned each time, since the pid can no longer be waited
// for.
std::optional<int> ChildProcess::wait(Clock::duration timeout) {
    if (usage_) return usage_->status;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        rusage usage{};
        pid_t done = wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) {
            usage_ = usageOf(status, usage);
            return usage_->status;
        }
        if (done < 0 && errno == EINTR) continue;
        if (done < 0)
            throw std::runtime_error("cannot wait for process " + std::to_string(pid_) + ": " + reason(errno));
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Returns everything collected since the start, not just what is new.
std::string ChildProcess::errorOutput() {
    char chunk[4096];
    while (err_ >= 0) {
        ssize_t n = ::read(err_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // the end, or nothing more for now
        errors_.append(chunk, static_cast<std::size_t>(n));
    }
    return errors_;
}

std::string ChildProcess::whereItIs() {
    if (pid_ <= 0 || usage_) return "ended";
    const std::string proc = "/proc/" + std::to_string(pid_);
    std::string where;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("State")) where += line + "\n";
    for (const char* file : {"wchan", "syscall"}) {
        std::ifstream in(proc + "/" + file);
        std::string text;
        std::getline(in, text);
        where += std::string(file) + ": " + text + "\n";
    }
    // Its stack, when gdb is at hand.
    try {
        // The empty input keeps gdb from waiting for commands. If no line comes for 60 seconds the
        // loop ends, and the destructor kills gdb.
        ChildProcess gdb({"gdb", "-p", std::to_string(pid_), "-batch", "-nx", "-ex", "thread apply all bt"},
                         {.pipeStdin = false, .stdinFile = "/dev/null"});
        while (auto line = gdb.readLine(std::chrono::seconds(60)))
            if (line->starts_with("#") || line->starts_with("Thread")) where += *line + "\n";
    } catch (const std::runtime_error&) {
        // No gdb: the state above is all there is.
    }
    return where;
}

Usage runToEnd(const std::vector<std::string>& argv) {
    int in = openDevNull(O_RDONLY);
    int out = -1;
    try {
        out = openDevNull(O_WRONLY);
        pid_t pid = spawn(argv, {.in = in, .out = out}, {}, false);
        // Sets in and out to -1, so the catch block does not close them twice if waitFor throws.
        closeDescriptor(in);
        closeDescriptor(out);
        return waitFor(pid);
    } catch (...) {
        closeDescriptor(in);
        closeDescriptor(out);
        throw;
    }
}

std::string runForOutput(const std::vector<std::string>& argv, int& status) {
    int in = openDevNull(O_RDONLY);
    pid_t pid = -1;
    std::string text;
    {
        std::optional<Pipe> out;
        try {
            out.emplace();
            pid = spawn(argv, {.in = in, .out = out->write}, {}, false);
        } catch (...) {
            closeDescriptor(in);
            throw;
        }
        closeDescriptor(in);
        // While this process held a write end, the read below would never return 0.
        closeDescriptor(out->write);
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(out->read, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Waits only after reading to the end: a child with more output than the pipe holds would
    // otherwise block, and this call with it.
    status = waitFor(pid).status;
    return text;
}

// Adds up the first number of each thread's schedstat, its nanoseconds on a CPU: 1,500,000,000 and
// 500,000,000 give 2.0. Threads that have ended are not counted, and one that ends during the walk
// is skipped.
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
        if (schedstat >> ns) {
            total += double(ns) / 1e9;
            any = true;
        }
    }
    closedir(dir);
    // No readable thread means the time is unknown, which is not the same as 0.
    if (!any) return std::nullopt;
    return total;
}

// The kernel's high-water mark of resident memory. stol skips the blanks and stops at the unit, so
// "VmHWM:   5120 kB" gives 5120.
std::optional<long> peakRssKibOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return std::nullopt;
}

} // namespace support
