#include "options.hpp"

#include <cstdint>

#include <tarnlow/decimal.hpp>

namespace tarnlow {

std::optional<std::int32_t> parseInt32(std::string_view text) {
    // The option's form allows one leading '+' besides the '-'.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // With the '+' gone, "+-5" would otherwise reach parseDecimal as "-5" and pass with two
        // signs.
        if (text.starts_with('-')) return std::nullopt;
    }
    return parseDecimal<std::int32_t>(text);
}

Options parseOptions(int argc, const char* const* argv) {
    Options options;
    for (int i = 0; i < argc; ++i)
        if (std::string_view(argv[i]) == "--audio-capture-status") {
            options.mode = Mode::audioCaptureStatus;
            return options;
        }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            options.mode = arg == "--version" ? Mode::version : Mode::help;
            return options;
        }
    }
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--camera") options.camera = true;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--exclude-pid") continue;
        if (i + 1 < argc)
            if (auto pid = parseInt32(argv[i + 1])) options.excludedPid = *pid;
        break; // only the first --exclude-pid counts
    }
    return options;
}

std::string_view usage() {
    return R"(Usage: tarnlow [--exclude-pid PID] [--camera]
       tarnlow --audio-capture-status
       tarnlow --help | --version

Tells which applications are capturing audio input. Writes one JSON line at
start and whenever the set changes, such as
  {"inputApps":["org.gnome.Terminal","pw-cat"]}
and exits with status 0 when standard input ends. When the audio process list
(or with --camera the camera one) cannot be read it writes {"error":"..."} and
exits with status 2.

  --exclude-pid PID       never report process PID nor its helper processes;
                          a controlling program passes its own pid
  --camera                the applications using a camera too: every line is
                          {"cameraApps":[...],"inputApps":[...]}, written when
                          either set changes
  --audio-capture-status  write the audio-capture permission status (-1 where
                          the platform has no such query) and exit
  -h, --help              write this help and exit
  --version               write the name and version and exit

Other arguments are ignored. More in tarnlow(1).
)";
}

} // namespace tarnlow
