#include "options.hpp"

#include <gtest/gtest.h>

#include <vector>

using tarnlow::Mode;
using tarnlow::parseInt32;
using tarnlow::parseOptions;

namespace {

// The vector is taken by value, so the inserted name does not alter the table's case. Unlike the
// array main receives, this one has no null pointer after its last element, so the parser has to
// stop at the count it is given.
tarnlow::Options parse(std::vector<const char*> args) {
    args.insert(args.begin(), "tarnlow");
    return parseOptions(static_cast<int>(args.size()), args.data());
}

// One sign at most may lead the digits, and a plus is accepted, unlike in the Linux layer's
// parseDecimal. Both ends of the range are tried with their neighbours: 2147483647 is read and
// 2147483648 gives nothing, so an overflow is reported and not wrapped or clamped.
TEST(Options, Int32Rules) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;
    };
    for (const auto& c : std::vector<Case>{{"42", 42},
                                           {"+42", 42},
                                           {"-5", -5},
                                           {"0", 0},
                                           {"007", 7},
                                           {"2147483647", 2147483647},
                                           {"-2147483648", INT32_MIN},
                                           {"2147483648", std::nullopt},
                                           {"-2147483649", std::nullopt},
                                           {"99999999999999999999999", std::nullopt},
                                           {"", std::nullopt},
                                           {"+", std::nullopt},
                                           {"-", std::nullopt},
                                           {"+-1", std::nullopt},
                                           {"--1", std::nullopt},
                                           {" 1", std::nullopt},
                                           {"1 ", std::nullopt},
                                           {"12x", std::nullopt},
                                           {"0x10", std::nullopt},
                                           {"1e3", std::nullopt},
                                           {"\xD9\xA3", std::nullopt}}) // Arabic-Indic three
        EXPECT_EQ(parseInt32(c.text), c.value) << '"' << c.text << '"';
}

// The first --exclude-pid settles the result, good or bad, and -1 stands for none. With "12x" and
// then "7" the scan does not go on to the second, so the result is -1. In "--exclude-pid
// --exclude-pid 7" the first takes the second as its value, fails to read it and ends there too. A
// negative number such as -5 is passed on as it is.
TEST(Options, ExcludePidScan) {
    struct Case {
        std::vector<const char*> args;
        pid_t excluded;
    };
    for (const auto& c : std::vector<Case>{{{}, -1},
                                           {{"--exclude-pid", "42"}, 42},
                                           {{"x", "--exclude-pid", "+42", "y"}, 42},
                                           {{"--exclude-pid", "-5"}, -5},
                                           {{"--exclude-pid=42"}, -1},
                                           {{"--exclude-pid"}, -1},
                                           {{"--exclude-pid", "12x"}, -1},
                                           {{"--exclude-pid", "12x", "--exclude-pid", "7"}, -1},
                                           {{"--exclude-pid", "3", "--exclude-pid", "7"}, 3},
                                           {{"--exclude-pid", "--exclude-pid", "7"}, -1},
                                           {{"--EXCLUDE-PID", "7"}, -1}}) {
        auto options = parse(c.args);
        EXPECT_EQ(options.mode, Mode::watch);
        EXPECT_EQ(options.excludedPid, c.excluded);
    }
}

TEST(Options, AudioCaptureStatusMode) {
    EXPECT_EQ(parse({"--exclude-pid", "42", "--audio-capture-status"}).mode, Mode::audioCaptureStatus);
    EXPECT_EQ(parse({"--audio-capture-status", "--exclude-pid", "42"}).mode, Mode::audioCaptureStatus);
    // Neither a longer nor a shorter argument counts: the comparison is with the whole text.
    EXPECT_EQ(parse({"--audio-capture-statusx"}).mode, Mode::watch);
    EXPECT_EQ(parse({"--audio-capture"}).mode, Mode::watch);
    const char* argv0[] = {"--audio-capture-status"};
    EXPECT_EQ(parseOptions(1, argv0).mode, Mode::audioCaptureStatus); // argument 0 counts too
}

// The table covers three rules: the first of help and version wins, the status mode beats both
// even when it comes later, and near misses in spelling or case are ignored. An argument in the
// place of the pid is still looked at, so "--exclude-pid --help" shows the help.
TEST(Options, HelpAndVersionAreWholeArgumentsAfterTheStatusMode) {
    struct Case {
        std::vector<const char*> args;
        Mode mode;
    };
    for (const auto& c : std::vector<Case>{{{"--help"}, Mode::help},
                                           {{"-h"}, Mode::help},
                                           {{"--version"}, Mode::version},
                                           {{"x", "--exclude-pid", "42", "--version"}, Mode::version},
                                           {{"--exclude-pid", "--help"}, Mode::help}, // even as the pid
                                           {{"--help", "--version"}, Mode::help},     // the first one counts
                                           {{"--version", "-h"}, Mode::version},
                                           {{"--help", "--audio-capture-status"}, Mode::audioCaptureStatus},
                                           {{"--audio-capture-status", "--version"}, Mode::audioCaptureStatus},
                                           {{"--helpx"}, Mode::watch},
                                           {{"--help=1"}, Mode::watch},
                                           {{"--HELP"}, Mode::watch},
                                           {{"-help"}, Mode::watch},
                                           {{"help"}, Mode::watch},
                                           {{"-H"}, Mode::watch},
                                           {{"-hv"}, Mode::watch},
                                           {{"-v"}, Mode::watch},
                                           {{"-V"}, Mode::watch},
                                           {{"--versio"}, Mode::watch},
                                           {{"--version "}, Mode::watch},
                                           {{"--", "x"}, Mode::watch}})
        EXPECT_EQ(parse(c.args).mode, c.mode) << testing::PrintToString(c.args);
    // The search for help and version starts after argument 0, while the one for the status mode
    // includes it, so the same one-element array gives a different kind of result here.
    const char* argv0[] = {"--help"};
    EXPECT_EQ(parseOptions(1, argv0).mode, Mode::watch);                // argument 0 is the program's name
    EXPECT_EQ(parse({"--helpx", "--exclude-pid", "7"}).excludedPid, 7); // ignored as before
}

TEST(Options, CameraIsAWholeArgumentAfterArgumentZero) {
    struct Case {
        std::vector<const char*> args;
        bool camera;
        pid_t excluded;
    };
    for (const auto& c : std::vector<Case>{{{}, false, -1},
                                           {{"--camera"}, true, -1},
                                           {{"--exclude-pid", "42", "--camera"}, true, 42},
                                           {{"--camera", "--exclude-pid", "42"}, true, 42},
                                           {{"--exclude-pid", "--camera"}, true, -1}, // not a pid, still the option
                                           {{"--camera=1"}, false, -1},
                                           {{"--cameras"}, false, -1},
                                           {{"--CAMERA"}, false, -1},
                                           {{"-c"}, false, -1}}) {
        const auto options = parse(c.args);
        EXPECT_EQ(options.mode, Mode::watch) << testing::PrintToString(c.args);
        EXPECT_EQ(options.camera, c.camera) << testing::PrintToString(c.args);
        EXPECT_EQ(options.excludedPid, c.excluded) << testing::PrintToString(c.args);
    }
    const char* argv0[] = {"--camera"};
    EXPECT_FALSE(parseOptions(1, argv0).camera); // argument 0 is the program's name
    // The one-shot modes win over it.
    EXPECT_EQ(parse({"--camera", "--help"}).mode, Mode::help);
    EXPECT_EQ(parse({"--camera", "--audio-capture-status"}).mode, Mode::audioCaptureStatus);
}

} // namespace
