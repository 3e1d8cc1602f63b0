#pragma once

#include <cstdint>

namespace tarnlow {

struct Permissions {
    Permissions() = delete;

    // The platform's audio-capture permission status for this process, passed
    // on unchanged; -1 when the platform's query cannot be reached.
    static std::int32_t audioCaptureStatus();
};

} // namespace tarnlow
