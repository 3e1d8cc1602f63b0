#include "options.hpp"

#include <cstdint>

namespace tarnlow {

std::optional<std::int32_t> parseInt32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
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
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--exclude-pid") continue;
        if (i + 1 < argc)
            if (auto pid = parseInt32(argv[i + 1])) options.excludedPid = *pid;
        break; // only the first --exclude-pid counts
    }
    return options;
}

std::string_view usage() {
    return R"(Usage: tarnlow [--exclude-pid PID]
       tarnlow --audio-capture-status
       tarnlow --help | --version

Tells which applications are capturing audio input. Writes one JSON line at
start and whenever the set changes, such as
  {"inputApps":["org.gnome.Terminal","pw-cat"]}
and exits with status 0 when standard input ends. When the audio process list
cannot be read it writes {"error":"..."} and exits with status 2.

  --exclude-pid PID       never report process PID nor its helper processes;
                          a controlling program passes its own pid
  --audio-capture-status  write the audio-capture permission status (-1 where
                          the platform has no such query) and exit
  -h, --help              write this help and exit
  --version               write the name and version and exit

Other arguments are ignored. More in tarnlow(1).
)";
}

} // namespace tarnlow
