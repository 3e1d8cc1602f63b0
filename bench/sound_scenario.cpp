/*
 * Starts a private sound server through a shell script and keeps a chosen number of capture
 * streams running on it. The constructor puts the server's variables into this process's
 * environment, so children started later connect to it. use() then replaces the capture clients
 * one by one and blocks until pw-dump shows the wanted number running. A signal handler has no
 * object to work on, so the client pids and the stop command are mirrored in file-level variables
 * for stopFromSignal(); they describe the latest scenario.
 */
#include "sound_scenario.hpp"

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace bench {

using support::runForOutput;

namespace {

constexpr int kStreamsPerClient = 50; // pulse clients with many more streams time out
// Applies to each wait by itself: once for a client's ready line, and again for each call of
// waitForRunning().
constexpr auto kReadyTimeout = std::chrono::seconds(120);

// What a signal handler needs, set up before any signal can come.
std::array<pid_t, 256> signalClientPids{};
volatile std::size_t signalClientCount = 0;
std::string stopScript, stopDir;
std::array<char*, 5> stopArgv{};

} // namespace

// Takes each line apart at its first '=': "export A=b=c" sets A to "b=c". Other lines are skipped.
// Values are used literally, with no shell to undo quoting, which is why a quoted one throws.
void setEnvironment(const std::string& exports) {
    std::istringstream lines(exports);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("export ", 0) != 0) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(7, eq - 7), value = line.substr(eq + 1);
        // The directory comes from mkdtemp: nothing in it needs shell quoting.
        if (value.find_first_of("\\'\"$ ") != std::string::npos)
            throw std::runtime_error("unexpected quoting in " + line);
        setenv(name.c_str(), value.c_str(), 1);
    }
    // Comes after the exports, so these are gone even if an export line has just set them.
    for (const char* name : {"PIPEWIRE_PROPS", "PULSE_PROP", "PIPEWIRE_DEBUG"}) unsetenv(name);
}

std::vector<int> streamLayout(int streams) {
    if (streams <= 0) return {};
    if (streams == 1) return {1};
    // Rounds up, with a floor of two: 101 streams need (101 + 49) / 50 = 3 clients.
    int clients = std::max(2, (streams + kStreamsPerClient - 1) / kStreamsPerClient);
    std::vector<int> layout(static_cast<std::size_t>(clients), streams / clients);
    // The first clients take the remainder, one each: 101 over 3 gives 34, 34, 33.
    for (int i = 0; i < streams % clients; ++i) ++layout[static_cast<std::size_t>(i)];
    return layout;
}

SoundScenario::SoundScenario(std::string sourceDir, std::string captureClient)
    : script_(sourceDir + "/tests/sound-server.sh"), captureClient_(std::move(captureClient)) {
    char templ[] = "/tmp/tarnlow-bench-XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("cannot make a directory for the sound server");
    dir_ = templ;
    stopScript = script_;
    stopDir = dir_;
    // Filled before the server starts, so a signal during the start can already stop it. The
    // pointers go into the file-level copies, not into the members, which end with the object.
    stopArgv = {const_cast<char*>("bash"), stopScript.data(), const_cast<char*>("stop"), stopDir.data(), nullptr};
    int status = -1;
    std::string exports = runForOutput({"bash", script_, "start", dir_}, status);
    if (status != 0) throw std::runtime_error("the private sound server did not start (see its message above)");
    setEnvironment(exports);
}

SoundScenario::~SoundScenario() {
    // Clients go first, then the server they are connected to, then its directory.
    stopClients();
    int status = -1;
    runForOutput({"bash", script_, "stop", dir_}, status);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void SoundScenario::stopFromSignal() {
    for (std::size_t i = 0; i < signalClientCount; ++i) kill(signalClientPids[i], SIGTERM);
    // Still null when no scenario was ever set up; then there is no server to stop and the process
    // just ends.
    if (stopArgv[0]) execv("/bin/bash", stopArgv.data());
    _exit(130);
}

void SoundScenario::stopClients() {
    // Cleared before any client is reaped: a signal arriving later must not kill a pid the system
    // may have given to another process.
    signalClientCount = 0;
    for (auto& client : clients_) client.process->signal(SIGTERM);
    for (auto& client : clients_) client.process->wait(std::chrono::seconds(10));
    clients_.clear();
}

int SoundScenario::runningStreams(int& captureNodes) const {
    int status = -1;
    std::string dump = runForOutput({"pw-dump"}, status);
    // With exceptions off, broken output gives a discarded value, which is no array, so
    // captureNodes stays -1.
    auto objects = nlohmann::json::parse(dump, nullptr, false);
    int running = 0;
    captureNodes = -1; // unknown: pw-dump can fail while objects come and go
    if (!objects.is_array()) return running;
    captureNodes = 0;
    for (const auto& object : objects) {
        if (object.value("type", "") != "PipeWire:Interface:Node") continue;
        // value() returns a copy that the reference keeps alive; a missing key gives an empty
        // object, and the lookups below fall back to their defaults.
        const auto& info = object.value("info", nlohmann::json::object());
        const auto& props = info.value("props", nlohmann::json::object());
        if (props.value("media.class", "") != "Stream/Input/Audio") continue;
        ++captureNodes;
        if (info.value("state", "") == "running") ++running;
    }
    return running;
}

void SoundScenario::waitForRunning(int expected) {
    const auto deadline = Clock::now() + kReadyTimeout;
    for (;;) {
        int nodes = 0;
        int running = runningStreams(nodes);
        // Both numbers must match. A failed dump reports 0 running but -1 nodes, so it can't pass
        // for the wait for 0, and neither can old streams that linger without running.
        if (running == expected && nodes == expected) return;
        if (Clock::now() > deadline)
            throw std::runtime_error("capture streams: " + std::to_string(running) + " of " + std::to_string(nodes) +
                                     " running, want " + std::to_string(expected));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (idleTask_) idleTask_();
    }
}

void SoundScenario::use(int streams) {
    if (streams == streams_) return;
    // If anything below throws, this stays -1, so the next call with the same number starts over
    // instead of returning early.
    streams_ = -1; // until every stream runs
    stopClients();
    // The counts below include every capture stream on the server, so leftovers of the old clients
    // would be taken for new ones.
    waitForRunning(0);
    int started = 0;
    for (int count : streamLayout(streams)) {
        // Alternately native and pulse, native first.
        std::string api = clients_.size() % 2 == 0 ? "native" : "pulse";
        auto process = std::make_unique<ChildProcess>(
            std::vector<std::string>{captureClient_, "--api", api, "--streams", std::to_string(count), "--no-stdin"},
            kOwnStderr);
        if (std::size_t n = signalClientCount; n < signalClientPids.size()) {
            // The pid is stored before the count is raised, so the handler never reads an unfilled
            // slot, and before the wait for the ready line, so a signal during that wait reaches
            // this client too.
            signalClientPids[n] = process->pid();
            signalClientCount = n + 1;
        }
        auto ready = process->readLine(kReadyTimeout);
        if (!ready || ready->rfind("ready ", 0) != 0)
            throw std::runtime_error("a capture client (" + api + ", " + std::to_string(count) +
                                     " streams) did not get ready");
        clients_.push_back({std::move(process), api, count});
        started += count;
        // One client at a time: the session manager links each stream, and a
        // crowd of new pulse streams at once makes some of them time out.
        waitForRunning(started);
    }
    streams_ = streams;
}

// Sums the streams per API: 120 streams give "3 processes, 80 native + 40 pulse streams", since
// the first and third client are native.
std::string SoundScenario::describe() const {
    int native = 0, pulse = 0;
    for (const auto& client : clients_) (client.api == "native" ? native : pulse) += client.streams;
    return std::to_string(clients_.size()) + " processes, " + std::to_string(native) + " native + " +
           std::to_string(pulse) + " pulse streams";
}

} // namespace bench
