// Polls the sound server's events bring forward, and what they must not bring:
// bursts of lines, or a client's last moment under the server's name.

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>

#include "watch_fixture.hpp"

using namespace e2e;

namespace {

class EarlyPolls : public WatchTest {};
INSTANTIATE_TEST_SUITE_P(, EarlyPolls, everyServer(), serverName);

// A capture of one second, between two of the 2 s polls or not, is seen
// every time: the server's events bring a poll forward.
TEST_P(EarlyPolls, ABriefCaptureIsSeenEveryTime) {
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto recorder = startCaptureClient({"--api", i % 2 ? "pulse" : ownApi()});
        std::this_thread::sleep_for(1s);
        recorder.process.signal(SIGKILL);
        EXPECT_EQ(tool.readLine(kChange), apps({"capture_client"}));
        EXPECT_EQ(tool.readLine(kChange), kEmpty);
    }
    expectEndsCleanly(tool);
}

// Ten recorders under ten names, started and stopped together: a handful of
// lines, each the whole set at the time, ending on the true set.
TEST_P(EarlyPolls, ABurstGivesFewLinesAndEndsOnTheTrueSet) {
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        names.push_back("rec" + std::to_string(i));
        std::filesystem::copy_file(captureClientPath(), server_.dir() + "/" + names.back());
    }
    std::string all = R"({"inputApps":[)";
    for (const auto& name : names) all += (name == names.front() ? "\"" : ",\"") + name + "\"";
    all += "]}";

    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    std::deque<ChildProcess> recorders;
    for (std::size_t i = 0; i < names.size(); ++i)
        recorders.emplace_back(
            std::vector<std::string>{server_.dir() + "/" + names[i], "--api", i % 2 ? "pulse" : ownApi()});
    // Each one records: a recorder that could not is no fault of the tool's.
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto ready = recorders[i].readLine(30s);
        ASSERT_TRUE(ready && ready->starts_with("ready ")) << names[i] << ": " << recorders[i].errorOutput();
    }
    auto lines = tool.readUntil([&](const std::string& line) { return line == all; }, 30s);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), all) << "lines seen: " << testing::PrintToString(lines) << "\nthe server's streams:\n"
                                 << run("pactl list source-outputs 2>&1; pactl list clients short 2>&1");
    EXPECT_LT(lines.size(), names.size()) << testing::PrintToString(lines);
    recorders.clear(); // killed together
    lines = tool.readUntil([](const std::string& line) { return line == kEmpty; }, 30s);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kEmpty);
    EXPECT_LT(lines.size(), names.size()) << testing::PrintToString(lines);
    expectQuiet(tool);
    expectEndsCleanly(tool);
}

// Pulse clients killed one after another: each one's stream outlives it for a
// moment, and is never reported under the server's name meanwhile.
TEST_P(EarlyPolls, AKilledClientNeverAppearsUnderTheServersName) {
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    std::vector<std::string> seen;
    const auto end = Clock::now() + 20s;
    for (int i = 0; Clock::now() < end; ++i) {
        auto recorder = startCaptureClient({"--api", i % 3 ? "pulse" : ownApi(), "--streams", "2"});
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + 50 * (i % 5)));
        recorder.process.signal(SIGKILL);
        while (auto line = tool.readLine(i % 2 ? 100ms : 300ms)) seen.push_back(*line);
    }
    while (auto line = tool.readLine(3s)) seen.push_back(*line);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), kEmpty);
    for (const auto& line : seen) EXPECT_TRUE(line == kEmpty || line == apps({"capture_client"})) << line;
    expectEndsCleanly(tool);
}

} // namespace
