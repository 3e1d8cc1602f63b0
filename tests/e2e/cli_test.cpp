// The tarnlow binary's one-shot modes: --help, -h and --version.

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "harness.hpp"

using namespace e2e;

namespace {

const std::string kUsageStart = "Usage: tarnlow [--exclude-pid PID]";

// No sound server answers here, so a tool that watched instead would write the
// error line and exit with status 2 rather than 0.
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
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        rmdir(dir_);
    }

    struct Run {
        std::vector<std::string> lines;
        std::optional<int> status;
        std::string errors;
    };

    // Runs the tool with standard input held open, until its output ends.
    static Run run(std::vector<std::string> args) {
        args.insert(args.begin(), tarnlowPath());
        ChildProcess tool(args);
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
             {{"--helpx"}, R"({"error":"cannot read the audio process list"})", 2}, // watches, as before
         }) {
        SCOPED_TRACE(testing::PrintToString(c.args));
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
    for (const char* part : {"--exclude-pid PID", "--audio-capture-status", "-h, --help", "--version", "tarnlow(1)"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " missing from:\n" << text;
}

} // namespace
