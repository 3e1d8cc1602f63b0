#include <tarnlow/core_audio_processes.hpp>

// CoreAudioProcesses::holders() and setPollHints() are each platform's own
// (platform/macos, platform/linux/input_holders.cpp); the reduction is the
// same everywhere.

namespace tarnlow {

std::vector<std::string> CoreAudioProcesses::inputBundleIds(pid_t excluding) {
    return tarnlow::inputBundleIds(holders(), excluding);
}

} // namespace tarnlow
