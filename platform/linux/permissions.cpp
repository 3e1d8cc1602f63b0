// Linux has no per-process audio-capture permission to ask about: the query
// cannot be reached, which the tool prints as -1.

#include <tarnlow/permissions.hpp>

namespace tarnlow {

std::int32_t Permissions::audioCaptureStatus() { return -1; }

} // namespace tarnlow
