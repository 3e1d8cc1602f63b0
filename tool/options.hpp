#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace tarnlow {

enum class Mode {
    watch,              // the JSON lines, until standard input ends
    audioCaptureStatus, // the permission status, once
    help,               // usage on standard output
    version,            // name and version on standard output
};

struct Options {
    Mode mode = Mode::watch;
    pid_t excludedPid = -1; // matches no process
    bool camera = false;    // every line carries the camera set too
};

// A signed 32-bit decimal: at most one leading sign, then one or more ASCII
// digits, nothing else.
std::optional<std::int32_t> parseInt32(std::string_view text);

// Reads the command line; arguments are compared whole, and anything not
// named here is ignored. In this order:
// - "--audio-capture-status" anywhere (argument 0 included) selects that mode;
// - else the first of "--help", "-h" and "--version" after argument 0 selects
//   help or version;
// - else watching, with the pid after the first "--exclude-pid" when it is a
//   signed 32-bit decimal, and the camera set when "--camera" is an argument
//   after argument 0.
Options parseOptions(int argc, const char* const* argv);

// The text --help writes, ending in a newline.
std::string_view usage();

} // namespace tarnlow
