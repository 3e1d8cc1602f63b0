// tarnlow: writes a JSON line whenever the set of applications capturing audio
// input changes, and exits when standard input ends.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>

#include <tarnlow/core.hpp>

#include "main_queue.h"
#include "options.hpp"

namespace {

pid_t excludedPid = -1;
tarnlow::Change* change = nullptr;

void writeLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& message) {
    writeLine(tarnlow::Change::errorLine(message));
    std::exit(2);
}

void poll(void*) {
    std::vector<tarnlow::InputHolder> holders;
    try {
        holders = tarnlow::CoreAudioProcesses::holders();
    } catch (const tarnlow::ReadError& error) {
        fail(error.message);
    } catch (const std::exception& error) {
        fail(error.what());
    }
    if (auto line = change->next(tarnlow::inputBundleIds(holders, excludedPid))) writeLine(*line);
}

void readStandardInput(void*) {
    char scratch[256] = {};
    if (read(STDIN_FILENO, scratch, sizeof scratch) <= 0) std::exit(0);
}

} // namespace

int main(int argc, char** argv) {
    // Once the reader of standard output is gone, the next line ends the tool,
    // even when the parent left SIGPIPE ignored for us.
    std::signal(SIGPIPE, SIG_DFL);
    const auto options = tarnlow::parseOptions(argc, argv);
    if (options.mode == tarnlow::Mode::help || options.mode == tarnlow::Mode::version) {
        const std::string text = options.mode == tarnlow::Mode::help ? std::string(tarnlow::usage())
                                                                     : "tarnlow " TARNLOW_VERSION "\n";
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
    change = new tarnlow::Change();

    dispatch_source_t stdinWatch =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, STDIN_FILENO, 0, dispatch_get_main_queue());
    dispatch_source_set_event_handler_f(stdinWatch, readStandardInput);
    dispatch_resume(stdinWatch);

    poll(nullptr);

    dispatch_source_t pollTimer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
    dispatch_source_set_timer(pollTimer, dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC), 2 * NSEC_PER_SEC, 0);
    dispatch_source_set_event_handler_f(pollTimer, poll);
    dispatch_resume(pollTimer);

    dispatch_main();
}
