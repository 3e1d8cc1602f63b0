#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

namespace {
// A path the build passed in, unless the environment names a copy elsewhere (as-user.sh copies
// them where another user can reach them).
std::string builtOrCopied(const char* variable, const char* built) {
    const char* copy = std::getenv(variable);
    return copy && *copy ? copy : built;
}
} // namespace

std::string tarnlowPath() { return builtOrCopied("TARNLOW_TEST_TOOL", TARNLOW_BINARY); }
std::string captureClientPath() { return builtOrCopied("TARNLOW_TEST_CAPTURE_CLIENT", TARNLOW_CAPTURE_CLIENT); }
std::string sourceDir() { return builtOrCopied("TARNLOW_TEST_SOURCE_DIR", TARNLOW_SOURCE_DIR); }
#ifdef TARNLOW_JACK_CLIENT
std::string jackClientPath() { return builtOrCopied("TARNLOW_TEST_JACK_CLIENT", TARNLOW_JACK_CLIENT); }
#endif

bool underCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

std::string run(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int rc = pclose(pipe);
    if (status) *status = rc;
    return output;
}

namespace {

int ms(Clock::duration d) {
    auto count = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return count < 0 ? 0 : static_cast<int>(count);
}

} // namespace

Child::Child(const std::vector<std::string>& argv, const Options& options) {
    int in[2] = {-1, -1}, out[2], err[2];
    if ((options.pipeStdin && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        if (options.closeStdin) {
            close(0);
        } else if (!options.stdinFile.empty()) {
            int fd = open(options.stdinFile.c_str(), O_RDONLY);
            dup2(fd, 0);
        } else if (options.pipeStdin) {
            dup2(in[0], 0);
        }
        for (const auto& [name, value] : options.environment) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        if (options.ignoreSigpipe) ::signal(SIGPIPE, SIG_IGN);
        dup2(out[1], 1);
        if (options.closeStderr) close(2);
        else dup2(err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (options.pipeStdin) {
        close(in[0]);
        in_ = in[1];
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    fcntl(err_, F_SETFL, O_NONBLOCK);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), in_(other.in_), out_(other.out_), err_(other.err_), buffer_(std::move(other.buffer_)),
      errors_(std::move(other.errors_)), status_(other.status_) {
    other.pid_ = -1;
    other.in_ = other.out_ = other.err_ = -1;
}

Child::~Child() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) close(fd);
}

std::optional<std::string> Child::readLine(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        pollfd fd{out_, POLLIN, 0};
        int ready = ::poll(&fd, 1, ms(deadline - Clock::now()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[65536];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

void Child::write(std::string_view text) {
    // A child that has died must not take the test with it: SIGPIPE is held
    // back for this thread, and one that came is taken before it is let through.
    sigset_t pipe, before;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    while (!text.empty()) {
        ssize_t n = ::write(in_, text.data(), text.size());
        if (n <= 0) {
            if (n < 0 && errno == EPIPE) {
                timespec now{};
                sigtimedwait(&pipe, nullptr, &now);
            }
            break;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void Child::closeStdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void Child::closeStdout() {
    if (out_ >= 0) close(out_);
    out_ = -1;
}

void Child::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Child::wait(Clock::duration timeout) {
    if (status_) return status_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        usleep(10000);
    }
}

std::string Child::whereItIs() {
    if (pid_ <= 0 || status_) return "ended";
    const std::string proc = "/proc/" + std::to_string(pid_);
    std::string where = run("grep -h '^State' " + proc + "/status; echo \"wchan: $(cat " + proc +
                            "/wchan)\"; echo \"syscall: $(cat " + proc + "/syscall)\"");
    if (std::system("command -v gdb >/dev/null 2>&1") == 0)
        where += run("gdb -p " + std::to_string(pid_) +
                     " -batch -nx -ex 'thread apply all bt' 2>/dev/null | grep -E '^(#|Thread)'");
    return where;
}

std::string Child::errorOutput() {
    char chunk[4096];
    ssize_t n;
    while (err_ >= 0 && (n = ::read(err_, chunk, sizeof chunk)) > 0) errors_.append(chunk, static_cast<size_t>(n));
    return errors_;
}

SoundServer::SoundServer(Server kind, const std::vector<std::string>& settings) : kind_(kind) {
    char pattern[] = "/tmp/tarnlow-e2e-XXXXXX";
    if (!mkdtemp(pattern)) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = pattern;
    int status = 0;
    std::string prefix = kind == Server::PulseAudio ? "TARNLOW_SOUND_SERVER=pulseaudio " : "";
    for (const auto& setting : settings) prefix += setting + " ";
    std::string exports = run(prefix + sourceDir() + "/tests/sound-server.sh start " + dir_ + " 2>&1", &status);
    if (status != 0) {
        error_ = "the private sound server did not start: " + exports;
        return;
    }
    std::istringstream lines(exports);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("export ")) continue;
        auto eq = line.find('=');
        std::string name = line.substr(7, eq - 7), value = line.substr(eq + 1);
        // Values are plain paths here; the script quotes them for the shell only when needed.
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
        setenv(name.c_str(), value.c_str(), 1);
    }
    started_ = true;
}

SoundServer::~SoundServer() {
    if (!dir_.empty()) run(sourceDir() + "/tests/sound-server.sh stop " + dir_ + " >/dev/null 2>&1; rm -rf " + dir_);
}

pid_t SoundServer::pidOf(const std::string& wanted) const {
    std::string text = run("cat " + dir_ + "/pids.* 2>/dev/null");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        pid_t pid = 0;
        std::string start, name;
        fields >> pid >> start >> name;
        if (name == wanted) return pid;
    }
    return -1;
}

Recorder startCaptureClient(const std::vector<std::string>& args) {
    std::vector<std::string> argv{captureClientPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child client(argv);
    auto ready = client.readLine(30s);
    if (!ready || !ready->starts_with("ready "))
        throw std::runtime_error("capture client did not get ready: " + client.errorOutput());
    pid_t capturer = std::atoi(ready->c_str() + 6);
    return Recorder{std::move(client), capturer};
}

} // namespace e2e
