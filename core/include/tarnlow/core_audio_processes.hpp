#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <tarnlow/input_holder.hpp>

namespace tarnlow {

// The platform's audio process objects that are running input. holders() and
// setPollHints() are each platform's own (platform/macos,
// platform/linux/input_holders.cpp); the reduction is the same everywhere.
struct CoreAudioProcesses {
    CoreAudioProcesses() = delete;

    // One holder per process object running input, in the platform's order.
    // Throws ReadError("cannot read the audio process list").
    static std::vector<InputHolder> holders();

    // What the platform tells between polls, for a caller that polls: the
    // sound server told of a change; or a poll at this time would see what the
    // last one could not. Called on the thread that polls, from its event loop
    // or from within holders(). The platform keeps them (it defines this, as it
    // defines holders()); platforms that learn nothing between polls never
    // call them.
    struct PollHints {
        std::function<void()> changed;
        std::function<void(std::chrono::steady_clock::time_point)> pollAt;
    };
    static void setPollHints(PollHints hints);

    // holders() reduced by inputBundleIds(holders, excluding); ReadError passes through.
    static std::vector<std::string> inputBundleIds(pid_t excluding) {
        return tarnlow::inputBundleIds(holders(), excluding);
    }
};

} // namespace tarnlow
