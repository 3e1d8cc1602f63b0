// tarnlow: writes a JSON line whenever the set of applications capturing audio
// input (and with --camera, using a camera) changes, and exits when standard
// input ends.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <tarnlow/core.hpp>

#include "event_loop.hpp"
#include "options.hpp"
#include "poll_schedule.hpp"

namespace {

pid_t excludedPid = -1;
bool cameras = false; // --camera: both sets on every line
tarnlow::Change* change = nullptr;
// Every 2 s, and besides when the platform tells of a change or asks.
constexpr std::chrono::seconds kPollInterval{2};
tarnlow::PollSchedule schedule;
tarnlow::EventLoop::Handle extraPoll;
// The holders the last line was decided on: audio input's, and the cameras'.
std::optional<std::pair<std::vector<tarnlow::InputHolder>, std::vector<tarnlow::InputHolder>>> lastHolders;

void writeLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& message) {
    writeLine(tarnlow::Change::errorLine(message));
    std::exit(2);
}

void poll();

void armExtraPoll(std::optional<tarnlow::PollSchedule::Time> at) {
    if (at) extraPoll = tarnlow::mainLoop().after(*at - tarnlow::PollSchedule::Clock::now(), poll);
}

void poll() {
    if (schedule.pollBegins()) extraPoll.reset();
    std::vector<tarnlow::InputHolder> holders, cameraHolders;
    try {
        holders = tarnlow::CoreAudioProcesses::holders();
        if (cameras) cameraHolders = tarnlow::CameraProcesses::holders();
    } catch (const tarnlow::ReadError& error) {
        fail(error.message);
    } catch (const std::exception& error) {
        fail(error.what());
    }
    armExtraPoll(schedule.pollEnds(tarnlow::PollSchedule::Clock::now()));
    // The holders of the last poll again make the same line: none.
    if (lastHolders && lastHolders->first == holders && lastHolders->second == cameraHolders) return;
    auto ids = tarnlow::inputBundleIds(holders, excludedPid);
    auto line = cameras ? change->next(ids, tarnlow::inputBundleIds(cameraHolders, excludedPid)) : change->next(ids);
    lastHolders.emplace(std::move(holders), std::move(cameraHolders));
    if (line) writeLine(*line);
}

void readStandardInput() {
    char scratch[256] = {};
    if (read(STDIN_FILENO, scratch, sizeof scratch) <= 0) std::exit(0);
}

void watch() {
    change = new tarnlow::Change();
    auto& loop = tarnlow::mainLoop();
    auto stdinWatch = loop.watchReadable(STDIN_FILENO, readStandardInput);
    tarnlow::CoreAudioProcesses::setPollHints({
        .changed = [] { armExtraPoll(schedule.changed(tarnlow::PollSchedule::Clock::now())); },
        .pollAt = [](tarnlow::PollSchedule::Time at) { armExtraPoll(schedule.pollAt(at)); },
    });

    poll();

    auto pollTimer = loop.every(kPollInterval, poll);
    loop.runForever();
}

} // namespace

int main(int argc, char** argv) {
    // Once the reader of standard output is gone, the next line ends the tool,
    // even when the parent left SIGPIPE ignored for us.
    std::signal(SIGPIPE, SIG_DFL);
    const auto options = tarnlow::parseOptions(argc, argv);
    if (options.mode == tarnlow::Mode::help || options.mode == tarnlow::Mode::version) {
        const std::string text =
            options.mode == tarnlow::Mode::help ? std::string(tarnlow::usage()) : "tarnlow " TARNLOW_VERSION "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        std::exit(0);
    }
    if (options.mode == tarnlow::Mode::audioCaptureStatus) {
        std::printf("%d\n", static_cast<int>(tarnlow::Permissions::audioCaptureStatus()));
        std::fflush(stdout);
        std::exit(0);
    }
    excludedPid = options.excludedPid;
    cameras = options.camera;
    // What fails outside a read (the loop cannot make a timer or wait) ends
    // the watch as a failed read does: with the error line.
    try {
        watch();
    } catch (const std::exception& error) {
        fail(error.what());
    }
}
