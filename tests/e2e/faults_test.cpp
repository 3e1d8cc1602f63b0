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

// What holds on every server.
class Faults : public WatchTest {};
INSTANTIATE_TEST_SUITE_P(, Faults, everyServer(), serverName);

std::string hex(std::string_view bytes) {
    std::string text;
    for (unsigned char byte : bytes) {
        static const char digits[] = "0123456789abcdef";
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

TEST_P(Faults, HungServerIsAReadFailureNotAHungTool) {
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    const pid_t daemon = server_.daemonPid();
    ASSERT_GT(daemon, 0);
    kill(daemon, SIGSTOP);
    // A question unanswered for 5 s is a hung server. A quiet tool asks one on
    // every 2 s poll (PulseAudio: the lists; PipeWire: its own permissions),
    // and PipeWire's sync on every fourth quiet poll besides: about 14 s at worst.
    auto line = tool.readLine(20s);
    auto status = tool.wait(2s);
    kill(daemon, SIGCONT);
    EXPECT_EQ(line, kListError);
    EXPECT_EQ(status, std::optional<int>(2));
    EXPECT_EQ(tool.errorOutput(), "");
}

// Stopped in the middle of a round trip for longer than a silent server is
// given, the tool finds the answer waiting when it runs again.
TEST_P(Faults, ToolStoppedMidRoundTripReadsTheAnswerWaiting) {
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
    auto own = recorder();
    EXPECT_EQ(tool.readLine(kChange), apps({recorderName()}));
    expectEndsCleanly(tool);
}

// A closed standard descriptor is held on /dev/null before anything else can
// take its number.
TEST_P(Faults, ClosedStandardErrorStaysClosedToEveryoneElse) {
    auto tool = tarnlow({}, {.closeStderr = true});
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(tool.pid()) + "/fd/2", error), "/dev/null");
    auto own = recorder();
    EXPECT_EQ(tool.readLine(kChange), apps({recorderName()}));
    expectEndsCleanly(tool);
}

TEST_P(Faults, FiveHundredStreamsAtOnce) {
    // On PipeWire 250 pulse streams in 10 processes, then 250 native streams
    // in 5, one process at a time: the pulse server gives up on streams it
    // cannot set up quickly enough, and it slows down as the graph grows. On
    // PulseAudio, 500 pulse streams in 20 processes, half of them on the
    // speaker's monitor: it takes at most 256 streams a source.
    std::deque<ChildProcess> recorders;
    for (int i = 0; i < (onPipeWire() ? 15 : 20); ++i) {
        const bool pulse = !onPipeWire() || i < 10;
        const std::string device = !onPipeWire() && i % 2 ? "tarnlow-test-speaker.monitor" : "tarnlow-test-mic";
        recorders.emplace_back(std::vector<std::string>{captureClientPath(), "--api", pulse ? "pulse" : "native",
                                                        "--streams", pulse ? "25" : "50", "--device", device});
        ASSERT_TRUE(recorders.back().readLine(60s)) << recorders.back().errorOutput();
    }
    auto tool = tarnlow();
    expectLine(tool, apps({"capture_client"}), 30s);
    recorders.clear();
    EXPECT_EQ(tool.readLine(kChange), kEmpty);
    expectEndsCleanly(tool);
}

TEST_P(Faults, ChurnForAMinuteEndsOnTheRightLine) {
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    {
        // Two dozen short-lived clients a second, pulse and the server's own.
        std::deque<ChildProcess> live;
        const auto end = Clock::now() + 60s;
        for (int i = 0; Clock::now() < end; ++i) {
            live.emplace_back(std::vector<std::string>{captureClientPath(), "--api", i % 2 ? "pulse" : ownApi(),
                                                       "--streams", std::to_string(1 + i % 3)});
            if (live.size() > 12) live.pop_front(); // killed
            std::this_thread::sleep_for(40ms);
        }
    }
    auto own = recorder();
    auto lines = tool.readUntil([&](const std::string& line) { return line == apps({recorderName()}); }, 15s);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), apps({recorderName()}));
    // On the way only these names: a pulse client killed a moment ago can no
    // longer be told from its pulse server for a poll or two.
    const std::set<std::string> names = {"capture_client", server_.name(), recorderName()};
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

TEST_P(Faults, HostileExecutableNameIsReportedAsValidJsonBesideOthers) {
    // A file name may hold any byte but "/" and NUL: here an invalid UTF-8 byte,
    // a control character, a quote and a backslash. A pulse client claims the
    // same bytes as its binary: libpulse would have made them valid UTF-8, and
    // a claim that is not the executable's name is not believed.
    const std::string hostile = std::string("cap\xff\x01\"q\\");
    const std::string path = server_.dir() + "/" + hostile;
    std::filesystem::copy_file(captureClientPath(), path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    ChildProcess client({path, "--api", ownApi(), "--binary-hex", hex(hostile)});
    ASSERT_TRUE(client.readLine(10s));
    auto own = recorder();
    auto tool = tarnlow();
    expectLine(tool, apps({"cap\xEF\xBF\xBD\\u0001\\\"q\\\\", recorderName()}));
    expectEndsCleanly(tool);
}

TEST_P(Faults, HugeAndInvalidClientPropertiesChangeNothing) {
    // A pulse server refuses client properties of more than about 64 KiB.
    auto own = startCaptureClient(
        {"--api", ownApi(), "--name-len", onPipeWire() ? "1048576" : "60000", "--binary-hex", "ff41fe"});
    auto pulse = startCaptureClient({"--api", "pulse", "--name-len", "60000", "--name-hex", "41ff42"});
    auto tool = tarnlow();
    // A pulse client claiming a binary it does not run is reported under the server's name.
    expectLine(tool, onPipeWire() ? apps({"capture_client"}) : apps({"capture_client", server_.name()}));
    expectEndsCleanly(tool);
}

TEST_P(Faults, PulseClientClaimingAnotherProcessMayBeMislabelledButNotHidden) {
    auto own = recorder();
    const std::string other = std::to_string(own.pid());
    auto liar = startCaptureClient({"--api", "pulse", "--pid", other, "--binary", recorderName()});
    // Not believed, so named after the pulse server that carries it (on
    // PulseAudio the recorder's own claim falls with it: two clients claim
    // its pid, and it holds one connection).
    auto tool = tarnlow({"--exclude-pid", other});
    expectLine(tool, apps({server_.name()}));
    expectEndsCleanly(tool);
}

// What only PipeWire has, and what needs a server but not a particular one.
class FaultsPipeWire : public WatchTest {};
INSTANTIATE_TEST_SUITE_P(, FaultsPipeWire, testing::Values(Server::PipeWire), serverName);

TEST_P(FaultsPipeWire, VanishedReaderEndsTheToolAtItsNextLine) {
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

TEST_P(FaultsPipeWire, BinaryFloodOnStandardInputChangesNothing) {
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

TEST_P(FaultsPipeWire, NativeClientClaimingTheExcludedPidIsStillReported) {
    auto recorder = pwRecord();
    const std::string excluded = std::to_string(recorder.pid());
    auto liar = startCaptureClient({"--api", "native", "--pid", excluded, "--binary", "pw-cat"});
    auto tool = tarnlow({"--exclude-pid", excluded});
    expectLine(tool, apps({"capture_client"}));
    expectEndsCleanly(tool);
}

} // namespace
