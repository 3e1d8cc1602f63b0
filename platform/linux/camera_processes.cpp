// The processes using a camera on Linux: readers of a camera in PipeWire's
// graph, and holders of a camera's device as the kernel shows them, from the
// same snapshot as the audio holders of the poll.

#include <tarnlow/camera_processes.hpp>

#include "linux_holders.hpp"

namespace tarnlow {

std::vector<InputHolder> CameraProcesses::holders() {
    auto& taken = os::linuxSnapshot();
    // The first call starts watching cameras: the poll's snapshot is made
    // again with them. Later ones take the poll's own.
    const auto* reported = taken.watchCameras() ? taken.read() : taken.last();
    if (!reported) throw ReadError("cannot read the camera process list");
    return os::holdersOf((*reported)[static_cast<std::size_t>(os::Medium::Camera)], taken.facts());
}

} // namespace tarnlow
