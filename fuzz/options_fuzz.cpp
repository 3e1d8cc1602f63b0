// The command-line scan. The input split on NUL is the argument vector (argument
// 0 included); the whole input, NULs and all, is also read as one number.

#include <cstring>
#include <limits>

#include "check.hpp"
#include "options.hpp"

namespace {

std::optional<std::int32_t> expectedInt32(std::string_view text) {
    auto value =
        fuzz::decimalIn(text, true, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

tarnlow::Options expectedOptions(const std::vector<std::string>& args) {
    tarnlow::Options options;
    for (const auto& arg : args)
        if (arg == "--audio-capture-status") {
            options.mode = tarnlow::Mode::audioCaptureStatus;
            return options;
        }
    // Help and version: whole arguments after argument 0, the first one wins.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            options.mode = tarnlow::Mode::help;
            return options;
        }
        if (args[i] == "--version") {
            options.mode = tarnlow::Mode::version;
            return options;
        }
    }
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--camera") options.camera = true;
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--exclude-pid") {
            if (i + 1 < args.size())
                if (auto pid = expectedInt32(args[i + 1])) options.excludedPid = *pid;
            break;
        }
    return options;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);

    const auto value = tarnlow::parseInt32(input);
    FUZZ_CHECK(value == expectedInt32(input));
    if (value) FUZZ_CHECK(tarnlow::parseInt32(std::to_string(*value)) == value);

    // Every int32 reads back from its decimal form, with a '+' too when not negative.
    if (size >= 4) {
        std::int32_t n = 0;
        std::memcpy(&n, data, sizeof n);
        FUZZ_CHECK(tarnlow::parseInt32(std::to_string(n)) == n);
        if (n >= 0) FUZZ_CHECK(tarnlow::parseInt32("+" + std::to_string(n)) == n);
    }

    const auto args = fuzz::splitOnNul(input);
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const auto options = tarnlow::parseOptions(static_cast<int>(args.size()), argv.data());
    const auto expected = expectedOptions(args);
    FUZZ_CHECK(options.mode == expected.mode);
    FUZZ_CHECK(options.excludedPid == expected.excludedPid);
    FUZZ_CHECK(options.camera == expected.camera);
    return 0;
}
