// The capture client's command line (the options are listed in main.cpp).

#include "capture_client.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace capture_client {

namespace {

// Turns argv into an Options value and works out two things from the finished result: the client
// properties to set and the sample rate to ask for. parseOptions walks the arguments once from
// left to right, fetching values through small lambdas that move its index. The file-local
// converters return an empty optional for bad text and leave the wording of the message to their
// caller. A rejected argument ends in usageError, which does not return, so the Options value
// handed back has passed the checks made here.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeakRate = 25;

// Decodes two digits at a time: "41ff42" gives the three bytes 0x41, 0xff and 0x42, and an empty
// text gives an empty string. An odd length, or a pair that strtol does not read to its end such
// as "4g", gives nullopt.
std::optional<std::string> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char* end = nullptr;
        long value = std::strtol(pair, &end, 16);
        if (end != pair + 2) return std::nullopt;
        bytes.push_back(static_cast<char>(value));
    }
    if (bytes.find('\0') != std::string::npos) return std::nullopt; // properties are C strings
    return bytes;
}

std::optional<long> toNumber(std::string_view text, long min, long max) {
    std::string s(text);
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would make
    // a good number look bad.
    errno = 0;
    long value = std::strtol(s.c_str(), &end, 10);
    // An empty text converts to 0 with end on the terminator, hence its own test; "12x" leaves end
    // on the x. Both bounds are inclusive.
    if (s.empty() || *end != 0 || errno != 0 || value < min || value > max) return std::nullopt;
    return value;
}

} // namespace

// Callers dereference their optional right after this call without an else, which holds only
// because it does not return.
[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "capture_client: %s (see the comment at the top of tests/capture_client/main.cpp)\n",
                 message.c_str());
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Steps i onto the value, so the loop's own ++i then moves past it. The next argument is
        // taken whatever it looks like: "--name --peak" names the client "--peak".
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) usageError(std::string(arg) + " needs a value");
            return argv[++i];
        };
        auto hex = [&]() {
            auto bytes = fromHex(value());
            if (!bytes) usageError(std::string(arg) + ": give an even number of hex digits, no 00");
            return *bytes;
        };
        if (arg == "--api") {
            std::string_view v = value();
            if (v == "pulse")
                o.api = Api::Pulse;
            else if (v == "native")
                o.api = Api::Native;
            else
                usageError("--api takes pulse or native");
        } else if (arg == "--device") {
            o.device = value();
        } else if (arg == "--streams") {
            auto n = toNumber(value(), 1, 10000);
            if (!n) usageError("--streams takes a number from 1 to 10000");
            o.streams = static_cast<int>(*n);
        } else if (arg == "--start-paused") {
            o.startPaused = true;
        } else if (arg == "--peak") {
            o.peak = true;
        } else if (arg == "--name") {
            o.name = value();
        } else if (arg == "--name-hex") {
            // --name, --name-hex and --name-len write the same field, so the last one given wins.
            o.name = hex();
        } else if (arg == "--name-len") {
            auto n = toNumber(value(), 1, 64L << 20);
            if (!n) usageError("--name-len takes a number from 1 to 64 Mi");
            o.name = std::string(static_cast<size_t>(*n), 'A');
        } else if (arg == "--binary") {
            o.binary = value();
        } else if (arg == "--binary-hex") {
            o.binary = hex();
        } else if (arg == "--pid") {
            o.pid = value();
        } else if (arg == "--prop") {
            std::string_view kv = value();
            size_t eq = kv.find('=');
            // The first '=' splits: "a=b=c" gives key "a" and value "b=c". An empty value passes,
            // an empty key does not.
            if (eq == 0 || eq == std::string_view::npos) usageError("--prop takes KEY=VALUE");
            o.props.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (arg == "--stream-prop") {
            std::string_view kv = value();
            size_t eq = kv.find('=');
            if (eq == 0 || eq == std::string_view::npos) usageError("--stream-prop takes KEY=VALUE");
            o.streamProps.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (arg == "--rate") {
            auto n = toNumber(value(), 1, 384000);
            if (!n) usageError("--rate takes a number from 1 to 384000");
            o.rate = static_cast<uint32_t>(*n);
        } else if (arg == "--fragment-ms") {
            auto n = toNumber(value(), 1, 10000);
            if (!n) usageError("--fragment-ms takes a number from 1 to 10000");
            o.fragmentMs = static_cast<uint32_t>(*n);
        } else if (arg == "--playback") {
            o.playback = true;
        } else if (arg == "--connect-on-command") {
            o.connectOnCommand = true;
        } else if (arg == "--comm") {
            o.comm = value();
        } else if (arg == "--no-dumpable") {
            o.notDumpable = true;
        } else if (arg == "--fork-child") {
            o.forkChild = true;
        } else if (arg == "--no-stdin") {
            o.readStdin = false;
        } else {
            usageError("unknown argument " + std::string(arg));
        }
    }
    return o;
}

// Every client property the options ask for, application.* first.
std::vector<std::pair<std::string, std::string>> clientProps(const Options& o) {
    std::vector<std::pair<std::string, std::string>> all;
    if (o.name) all.emplace_back("application.name", *o.name);
    if (o.binary) all.emplace_back("application.process.binary", *o.binary);
    if (o.pid) all.emplace_back("application.process.id", *o.pid);
    // Both clients set these in order and a later value replaces an earlier one for the same key,
    // so --prop application.name=X overrides --name.
    all.insert(all.end(), o.props.begin(), o.props.end());
    return all;
}

// An explicit --rate wins even with --peak: --peak alone gives 25, --peak --rate 100 gives 100,
// and neither gives 48000.
uint32_t rateOf(const Options& o) { return o.rate.value_or(o.peak ? kPeakRate : kRate); }

} // namespace capture_client
