#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {
// A path the build passed in, unless the environment names a copy elsewhere (as-user.sh copies
// them where another user can reach them).
std::string builtOrCopied(const char* variable, const char* built) {
    const char* copy = std::getenv(variable);
    // A variable that is set but empty counts as unset.
    return copy && *copy ? copy : built;
}
} // namespace

std::string tarnlowPath() { return builtOrCopied("TARNLOW_TEST_TOOL", TARNLOW_BINARY); }
std::string captureClientPath() { return builtOrCopied("TARNLOW_TEST_CAPTURE_CLIENT", TARNLOW_CAPTURE_CLIENT); }
std::string sourceDir() { return builtOrCopied("TARNLOW_TEST_SOURCE_DIR", TARNLOW_SOURCE_DIR); }
#ifdef TARNLOW_JACK_CLIENT
std::string jackClientPath() { return builtOrCopied("TARNLOW_TEST_JACK_CLIENT", TARNLOW_JACK_CLIENT); }
#endif
#ifdef TARNLOW_ATTACKS_DIR
std::string attacksDir() { return builtOrCopied("TARNLOW_TEST_ATTACKS", TARNLOW_ATTACKS_DIR); }
std::string attackPath(const std::string& name) { return attacksDir() + "/" + name; }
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
    // This is the raw wait status, not the exit code: exit 1 arrives as 256, so callers compare it
    // with zero only.
    int rc = pclose(pipe);
    if (status) *status = rc;
    return output;
}

SoundServer::SoundServer(Server kind, const std::vector<std::string>& settings) : kind_(kind) {
    char pattern[] = "/tmp/tarnlow-e2e-XXXXXX";
    if (!mkdtemp(pattern)) {
        error_ = "mkdtemp failed";
        return;
    }
    // Set before the script runs, so that the destructor also stops and removes what a failed
    // start left behind.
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
        // The 7 is the length of "export ": in "export A=/tmp/x" the '=' is at 8, which gives the
        // name "A" and the value "/tmp/x".
        std::string name = line.substr(7, eq - 7), value = line.substr(eq + 1);
        // Values are plain paths here; the script quotes them for the shell only when needed.
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        setenv(name.c_str(), value.c_str(), 1);
    }
    started_ = true;
}

SoundServer::~SoundServer() {
    if (started_ && testing::Test::HasFailure()) tellHowItWent();
    if (!dir_.empty()) run(sourceDir() + "/tests/sound-server.sh stop " + dir_ + " >/dev/null 2>&1; rm -rf " + dir_);
}

// For a test that failed: which of the server's processes still run, and the end of each log.
void SoundServer::tellHowItWent() const {
    std::cerr << "sound server in " << dir_ << ":";
    const std::vector<std::string> names = kind_ == Server::PipeWire
                                               ? std::vector<std::string>{"pipewire", "wireplumber", "pipewire-pulse"}
                                               : std::vector<std::string>{"pulseaudio"};
    for (const auto& name : names) {
        const pid_t pid = pidOf(name);
        std::cerr << " " << name << (pid > 0 && ::kill(pid, 0) == 0 ? " runs" : " has ended") << ";";
    }
    std::cerr << "\n" << run("tail -n 15 " + dir_ + "/log/*.log 2>&1") << std::flush;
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
        // The first match wins across all the pids files, which are read anew at each call.
        if (name == wanted) return pid;
    }
    return -1;
}

Recorder startCaptureClient(const std::vector<std::string>& args) {
    std::vector<std::string> argv{captureClientPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess client(argv);
    auto ready = client.readLine(30s);
    if (!ready || !ready->starts_with("ready "))
        throw std::runtime_error("capture client did not get ready: " + client.errorOutput());
    // The client names the pid itself, as "ready 4321" gives 4321, since the streams may belong to
    // another process than the one started here.
    pid_t capturer = std::atoi(ready->c_str() + 6);
    return Recorder{std::move(client), capturer};
}

} // namespace e2e
