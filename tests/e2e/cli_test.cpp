// The tarnlow binary's one-shot modes: --help, -h and --version.

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "harness.hpp"

using namespace e2e;

namespace {

const std::string kUsageStart = "Usage: tarnlow [--exclude-pid PID] [--camera]";

// Whether this kernel shows ALSA capture devices: then the tool watches them
// even with no sound server, and writes no error line (the virtual machine's
// scenarios test that).
bool kernelShowsAlsa() { return access("/proc/asound", R_OK | X_OK) == 0; }

// No sound server answers here, so a tool that watched instead would write the
// error line and exit with status 2 rather than 0 (where the kernel shows no
// ALSA devices).
class Cli : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mkdtemp(dir_));
        for (const char* name : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("XDG_RUNTIME_DIR", dir_, 1);
        setenv("PIPEWIRE_RUNTIME_DIR", dir_, 1);
        unsetenv("PIPEWIRE_REMOTE");
    }

    void TearDown() override {
        for (const auto& [name, value] : saved_)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        rmdir(dir_);
    }

    struct Run {
        std::vector<std::string> lines;
        std::optional<int> status;
        std::string errors;
    };

    // Runs the tool with standard input held open, until its output ends.
    static Run run(std::vector<std::string> args, const ChildProcess::Options& options = {}) {
        args.insert(args.begin(), tarnlowPath());
        ChildProcess tool(args, options);
        Run result;
        while (auto line = tool.readLine(5s)) result.lines.push_back(*line);
        result.status = tool.wait(3s);
        result.errors = tool.errorOutput();
        return result;
    }

    char dir_[32] = "/tmp/tarnlow-e2e-cli-XXXXXX";
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Cli, OneShotModesWriteToStandardOutputAndExit) {
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
        int status;
    };
    for (const auto& c : std::vector<Case>{
             {{"--help"}, kUsageStart, 0},
             {{"-h"}, kUsageStart, 0},
             {{"--exclude-pid", "42", "--help"}, kUsageStart, 0},
             {{"--version"}, "tarnlow " TARNLOW_VERSION, 0},
             {{"--help", "--audio-capture-status"}, "-1", 0},
             {{"--helpx"}, R"({"error":"cannot read the audio process list"})", 2},  // watches, as before
             {{"--camera"}, R"({"error":"cannot read the audio process list"})", 2}, // the same error line
         }) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        if (c.status == 2 && kernelShowsAlsa()) continue;
        auto result = run(c.args);
        ASSERT_FALSE(result.lines.empty()) << "stderr: " << result.errors;
        EXPECT_EQ(result.lines.front(), c.firstLine);
        if (c.firstLine != kUsageStart) {
            EXPECT_EQ(result.lines.size(), 1u);
        }
        EXPECT_EQ(result.status, std::optional<int>(c.status));
        EXPECT_EQ(result.errors, "");
    }
}

TEST_F(Cli, HelpNamesEveryArgumentAndTheManualPage) {
    std::string text;
    for (const auto& line : run({"--help"}).lines) text += line + "\n";
    for (const char* part :
         {"--exclude-pid PID", "--camera", "--audio-capture-status", "-h, --help", "--version", "tarnlow(1)"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " missing from:\n" << text;
}

// With TARNLOW_DEBUG=1 the tool says on standard error why it cannot read;
// without it standard error stays silent. Standard output is the same.
TEST_F(Cli, DebugReasonGoesToStandardErrorOnlyWhenAskedFor) {
    if (kernelShowsAlsa()) GTEST_SKIP() << "this kernel shows ALSA devices: the tool reads them and writes no error";
    const std::string errorLine = R"({"error":"cannot read the audio process list"})";
    ChildProcess::Options quiet, debugging;
    quiet.environment = {{"TARNLOW_DEBUG", std::nullopt}};
    debugging.environment = {{"TARNLOW_DEBUG", "1"}};

    auto silent = run({}, quiet);
    EXPECT_EQ(silent.lines, std::vector<std::string>{errorLine});
    EXPECT_EQ(silent.status, std::optional<int>(2));
    EXPECT_EQ(silent.errors, "");

    auto told = run({}, debugging);
    EXPECT_EQ(told.lines, silent.lines);
    EXPECT_EQ(told.status, std::optional<int>(2));
    EXPECT_NE(told.errors.find("tarnlow: no sound server answered"), std::string::npos) << told.errors;
    for (std::size_t start = 0; start < told.errors.size();) { // whole lines, each with the tool's name
        const auto end = told.errors.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated: " << told.errors.substr(start);
        EXPECT_EQ(told.errors.compare(start, 9, "tarnlow: "), 0) << told.errors.substr(start, end - start);
        start = end + 1;
    }
}

} // namespace
