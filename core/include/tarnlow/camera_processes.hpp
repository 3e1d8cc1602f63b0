#pragma once

#include <vector>

#include <tarnlow/input_holder.hpp>

namespace tarnlow {

// The processes using a camera now, as the platform sees them. Defined by each
// platform, as CoreAudioProcesses is; a caller that watches cameras calls it in
// the same poll, right after CoreAudioProcesses::holders(). Nothing of it runs
// until the first call, which starts the platform's camera watch.
struct CameraProcesses {
    CameraProcesses() = delete;

    // One holder per process using a camera; one that no process can be found
    // for is a holder with pid 0 under the device's name. Reduced by
    // inputBundleIds as the audio holders are.
    // Throws ReadError("cannot read the camera process list").
    static std::vector<InputHolder> holders();
};

} // namespace tarnlow
