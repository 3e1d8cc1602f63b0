#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace tarnlow {

enum class Mode { watch, audioCaptureStatus };

struct Options {
    Mode mode = Mode::watch;
    pid_t excludedPid = -1; // matches no process
};

// A signed 32-bit decimal: at most one leading sign, then one or more ASCII
// digits, nothing else.
std::optional<std::int32_t> parseInt32(std::string_view text);

// Reads the command line, argument 0 included; arguments are compared whole.
Options parseOptions(int argc, const char* const* argv);

} // namespace tarnlow
