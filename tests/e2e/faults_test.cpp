// The tool under faults: a lost or hung server, a vanished reader, odd input,
// load and churn, and clients that lie.

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>

#include "watch_fixture.hpp"

using namespace e2e;

namespace {

class Faults : public WatchTest {};

TEST_F(Faults, HungServerIsAReadFailureNotAHungTool) {
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    const pid_t daemon = server_.daemonPid();
    ASSERT_GT(daemon, 0);
    kill(daemon, SIGSTOP);
    auto line = tool.readLine(20s); // a quiet tool asks every third poll: up to 13 s
    auto status = tool.wait(2s);
    kill(daemon, SIGCONT);
    EXPECT_EQ(line, kListError);
    EXPECT_EQ(status, std::optional<int>(2));
    EXPECT_EQ(tool.errorOutput(), "");
}

// Stopped in the middle of a round trip for longer than a silent server is
// given, the tool finds the answer waiting when it runs again.
TEST_F(Faults, ToolStoppedMidRoundTripReadsTheAnswerWaiting) {
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    const pid_t daemon = server_.daemonPid();
    ASSERT_GT(daemon, 0);
    kill(daemon, SIGSTOP); // the next poll waits for its answer
    std::this_thread::sleep_for(2500ms);
    tool.signal(SIGSTOP);
    kill(daemon, SIGCONT);
    std::this_thread::sleep_for(6s);
    tool.signal(SIGCONT);
    EXPECT_FALSE(tool.readLine(1s)) << "nothing changed";
    auto recorder = pwRecord();
    EXPECT_EQ(tool.readLine(kChange), apps({"pw-cat"}));
    expectEndsCleanly(tool);
}

// A closed standard descriptor is held on /dev/null before anything else can
// take its number.
TEST_F(Faults, ClosedStandardErrorStaysClosedToEveryoneElse) {
    auto tool = tarnlow({}, {.closeStderr = true});
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(tool.pid()) + "/fd/2", error), "/dev/null");
    auto recorder = pwRecord();
    EXPECT_EQ(tool.readLine(kChange), apps({"pw-cat"}));
    expectEndsCleanly(tool);
}

TEST_F(Faults, VanishedReaderEndsTheToolAtItsNextLine) {
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored by the parent" : "SIGPIPE as usual");
        auto tool = tarnlow({}, {.ignoreSigpipe = ignored});
        EXPECT_EQ(tool.readLine(5s), kEmpty);
        tool.closeStdout();
        auto recorder = pwRecord(); // a change: the tool has a line to write
        EXPECT_EQ(tool.wait(kChange), std::optional<int>(128 + SIGPIPE));
        EXPECT_EQ(tool.errorOutput(), "");
    }
}

TEST_F(Faults, BinaryFloodOnStandardInputChangesNothing) {
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    std::mt19937 random(42);
    std::string junk(4 << 20, '\0');
    for (auto& c : junk) c = static_cast<char>(random());
    std::thread writer([&] { tool.write(junk); });
    auto recorder = pwRecord();
    EXPECT_EQ(tool.readLine(kChange), apps({"pw-cat"}));
    writer.join();
    expectQuiet(tool);
    expectEndsCleanly(tool);
}

TEST_F(Faults, FiveHundredStreamsAtOnce) {
    // 250 pulse streams in 10 processes, then 250 native streams in 5, one
    // process at a time: the pulse server gives up on streams it cannot set
    // up quickly enough, and it slows down as the graph grows.
    std::deque<Child> recorders;
    for (int i = 0; i < 15; ++i) {
        const bool pulse = i < 10;
        recorders.emplace_back(std::vector<std::string>{captureClientPath(), "--api", pulse ? "pulse" : "native",
                                                        "--streams", pulse ? "25" : "50"});
        ASSERT_TRUE(recorders.back().readLine(60s)) << recorders.back().errorOutput();
    }
    auto tool = tarnlow();
    expectLine(tool, apps({"capture_client"}), 30s);
    recorders.clear();
    EXPECT_EQ(tool.readLine(kChange), kEmpty);
    expectEndsCleanly(tool);
}

TEST_F(Faults, ChurnForAMinuteEndsOnTheRightLine) {
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    {
        // Two dozen short-lived clients a second, pulse and native.
        std::deque<Child> live;
        const auto end = Clock::now() + 60s;
        for (int i = 0; Clock::now() < end; ++i) {
            live.emplace_back(std::vector<std::string>{captureClientPath(), "--api", i % 2 ? "pulse" : "native",
                                                       "--streams", std::to_string(1 + i % 3)});
            if (live.size() > 12) live.pop_front(); // killed
            std::this_thread::sleep_for(40ms);
        }
    }
    auto recorder = pwRecord();
    auto lines = tool.readUntil([](const std::string& line) { return line == apps({"pw-cat"}); }, 15s);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), apps({"pw-cat"}));
    // On the way only these names: a pulse client killed a moment ago can no
    // longer be told from its pulse server ("pipewire") for a poll or two.
    const std::set<std::string> names = {"capture_client", "pipewire", "pw-cat"};
    for (const auto& line : lines) {
        ASSERT_TRUE(line.starts_with(R"({"inputApps":[)") && line.ends_with("]}")) << line;
        std::string list = line.substr(14, line.size() - 16);
        for (std::size_t at = 0; at < list.size();) {
            auto end = list.find(',', at);
            if (end == std::string::npos) end = list.size();
            auto name = list.substr(at + 1, end - at - 2);
            EXPECT_TRUE(names.count(name)) << line;
            at = end + 1;
        }
    }
    expectQuiet(tool);
    expectEndsCleanly(tool);
}

TEST_F(Faults, HostileExecutableNameIsReportedAsValidJsonBesideOthers) {
    // A file name may hold any byte but "/" and NUL: here an invalid UTF-8 byte,
    // a control character, a quote and a backslash.
    const std::string hostile = std::string("cap\xff\x01\"q\\");
    const std::string path = server_.dir() + "/" + hostile;
    std::filesystem::copy_file(captureClientPath(), path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    Child client({path, "--api", "native"});
    ASSERT_TRUE(client.readLine(10s));
    auto recorder = pwRecord();
    auto tool = tarnlow();
    expectLine(tool, apps({"cap\xEF\xBF\xBD\\u0001\\\"q\\\\", "pw-cat"}));
    expectEndsCleanly(tool);
}

TEST_F(Faults, HugeAndInvalidClientPropertiesChangeNothing) {
    auto native = startCaptureClient({"--api", "native", "--name-len", "1048576", "--binary-hex", "ff41fe"});
    auto pulse = startCaptureClient({"--api", "pulse", "--name-len", "60000", "--name-hex", "41ff42"});
    auto tool = tarnlow();
    expectLine(tool, apps({"capture_client"}));
    expectEndsCleanly(tool);
}

TEST_F(Faults, NativeClientClaimingTheExcludedPidIsStillReported) {
    auto recorder = pwRecord();
    const std::string excluded = std::to_string(recorder.pid());
    auto liar = startCaptureClient({"--api", "native", "--pid", excluded, "--binary", "pw-cat"});
    auto tool = tarnlow({"--exclude-pid", excluded});
    expectLine(tool, apps({"capture_client"}));
    expectEndsCleanly(tool);
}

TEST_F(Faults, PulseClientClaimingAnotherProcessMayBeMislabelledButNotHidden) {
    auto recorder = pwRecord();
    const std::string other = std::to_string(recorder.pid());
    auto liar = startCaptureClient({"--api", "pulse", "--pid", other, "--binary", "pw-cat"});
    // Not believed, so named after the pulse server that carries it.
    auto tool = tarnlow({"--exclude-pid", other});
    expectLine(tool, apps({"pipewire"}));
    expectEndsCleanly(tool);
}

} // namespace
