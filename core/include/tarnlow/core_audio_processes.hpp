#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include <tarnlow/input_holder.hpp>

namespace tarnlow {

// The platform's audio process objects that are running input.
struct CoreAudioProcesses {
    CoreAudioProcesses() = delete;

    // One holder per process object running input, in the platform's order.
    // Throws ReadError("cannot read the audio process list").
    static std::vector<InputHolder> holders();

    // holders() reduced by inputBundleIds(holders, excluding); ReadError passes through.
    static std::vector<std::string> inputBundleIds(pid_t excluding);
};

} // namespace tarnlow
