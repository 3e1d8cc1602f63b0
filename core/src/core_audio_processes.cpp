#include <tarnlow/core_audio_processes.hpp>

// CoreAudioProcesses::holders() is each platform's own (platform/macos,
// platform/linux/input_holders.cpp); the reduction is the same everywhere.

#include "poll_hints.hpp"

namespace tarnlow {

CoreAudioProcesses::PollHints& detail::pollHints() {
    static CoreAudioProcesses::PollHints hints;
    return hints;
}

void CoreAudioProcesses::setPollHints(PollHints hints) { detail::pollHints() = std::move(hints); }

std::vector<std::string> CoreAudioProcesses::inputBundleIds(pid_t excluding) {
    return tarnlow::inputBundleIds(holders(), excluding);
}

} // namespace tarnlow
