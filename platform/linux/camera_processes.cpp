// The processes using a camera on Linux.

#include <tarnlow/camera_processes.hpp>

namespace tarnlow {

// None yet: PipeWire's camera nodes and the kernel's video capture devices are joined to it next.
std::vector<InputHolder> CameraProcesses::holders() { return {}; }

} // namespace tarnlow
