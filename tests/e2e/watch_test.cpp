// The tarnlow binary against a private PipeWire with real capture clients.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "watch_fixture.hpp"

using namespace e2e;

namespace {

class Watch : public WatchTest {};

TEST_F(Watch, FirstLineIsEmptyAndNothingFollowsWithoutChange) {
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    expectQuiet(tool);
    expectEndsCleanly(tool);
}

TEST_F(Watch, RecordersAppearAndDisappearOneLinePerChange) {
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    {
        auto native = pwRecord();
        EXPECT_EQ(tool.readLine(kChange), apps({"pw-cat"}));
        {
            auto pulse = parecord();
            EXPECT_EQ(tool.readLine(kChange), apps({"pacat", "pw-cat"}));
            expectQuiet(tool);
            native.signal(SIGTERM);
            EXPECT_EQ(tool.readLine(kChange), apps({"pacat"}));
        }
        EXPECT_EQ(tool.readLine(kChange), kEmpty);
    }
    expectQuiet(tool);
    expectEndsCleanly(tool);
}

TEST_F(Watch, ExcludePidHidesTheNamedRecorderOnly) {
    auto native = pwRecord();
    auto pulse = parecord();
    const auto nativePid = std::to_string(native.pid()), pulsePid = std::to_string(pulse.pid());
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"--exclude-pid", nativePid}, apps({"pacat"})},
        {{"--exclude-pid", "+" + pulsePid}, apps({"pw-cat"})},
        {{"--exclude-pid", nativePid + "x"}, apps({"pacat", "pw-cat"})},
        {{"--exclude-pid=" + nativePid}, apps({"pacat", "pw-cat"})},
        {{"--exclude-pid", "junk", "--exclude-pid", nativePid}, apps({"pacat", "pw-cat"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto tool = tarnlow(c.args);
        expectLine(tool, c.expected);
        expectEndsCleanly(tool);
    }
}

TEST_F(Watch, PausedStreamsAndLevelMetersAreNotCapturing) {
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    auto paused = startCaptureClient({"--api", "pulse", "--start-paused"});
    auto nativePaused = startCaptureClient({"--api", "native", "--start-paused"});
    auto meter = startCaptureClient({"--api", "pulse", "--peak"});
    expectQuiet(tool);
    paused.process.write("resume\n");
    EXPECT_EQ(tool.readLine(kChange), apps({"capture_client"}));
    paused.process.write("pause\n");
    EXPECT_EQ(tool.readLine(kChange), kEmpty);
    expectEndsCleanly(tool);
}

TEST_F(Watch, NativeStreamMarkedAsMonitorStillCaptures) {
    // Only the pulse server's level meters receive peaks instead of audio.
    auto meter = startCaptureClient({"--api", "native", "--peak"});
    auto tool = tarnlow();
    expectLine(tool, apps({"capture_client"}));
    expectEndsCleanly(tool);
}

TEST_F(Watch, HelperRunningItsParentsExecutableAnswersToTheParent) {
    for (const char* api : {"native", "pulse"}) {
        SCOPED_TRACE(api);
        auto helper = startCaptureClient({"--api", api, "--fork-child"});
        ASSERT_NE(helper.capturer, helper.process.pid());
        auto seen = tarnlow();
        expectLine(seen, apps({"capture_client"}));
        expectEndsCleanly(seen);
        auto hidden = tarnlow({"--exclude-pid", std::to_string(helper.process.pid())});
        EXPECT_EQ(hidden.readLine(5s), kEmpty);
        expectQuiet(hidden);
        expectEndsCleanly(hidden);
    }
}

std::string writableCgroupRoot() {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, path, type, rest;
    while (mounts >> device >> path >> type && std::getline(mounts, rest))
        if (type == "cgroup2" && access((path + "/cgroup.procs").c_str(), W_OK) == 0) return path;
    return {};
}

TEST_F(Watch, HelperInsideAnApplicationScopeIsReportedByItsApplicationId) {
    const std::string root = writableCgroupRoot();
    E2E_REQUIRE(geteuid() == 0 && !root.empty(), "needs root and a writable cgroup2 hierarchy");
    const std::string scope = root + "/app-test-org.example.Rec-" + std::to_string(getpid()) + ".scope";
    ASSERT_TRUE(mkdir(scope.c_str(), 0755) == 0 || errno == EEXIST) << scope;
    {
        // The shell moves itself into the scope, then becomes the client, whose
        // helper child inherits the scope.
        Child recorder({"/bin/sh", "-c", "echo $$ > " + scope + "/cgroup.procs && exec " + captureClientPath() +
                                             " --api native --fork-child"});
        ASSERT_TRUE(recorder.readLine(10s)) << recorder.errorOutput();
        auto tool = tarnlow();
        expectLine(tool, apps({"org.example.Rec"}));
        expectEndsCleanly(tool);
        auto hidden = tarnlow({"--exclude-pid", std::to_string(recorder.pid())});
        EXPECT_EQ(hidden.readLine(5s), kEmpty);
        expectEndsCleanly(hidden);
    }
    for (int i = 0; i < 100 && rmdir(scope.c_str()) != 0; ++i) usleep(20000);
}

TEST_F(Watch, DaemonKilledMidRunGivesTheErrorLineAndStatus2) {
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    ASSERT_GT(server_.daemonPid(), 0);
    kill(server_.daemonPid(), SIGKILL);
    EXPECT_EQ(tool.readLine(5s), kListError);
    EXPECT_EQ(tool.wait(3s), std::optional<int>(2));
    EXPECT_EQ(tool.errorOutput(), "");
}

TEST_F(Watch, StandardInputEndingEndsTheTool) {
    struct Case {
        const char* name;
        Child::Options options;
    };
    for (const auto& c : {Case{"empty file", {.pipeStdin = false, .stdinFile = "/dev/null"}},
                          Case{"closed", {.pipeStdin = false, .closeStdin = true}}}) {
        SCOPED_TRACE(c.name);
        auto tool = tarnlow({}, c.options);
        EXPECT_EQ(tool.readLine(5s), kEmpty); // the first poll runs before input is looked at
        EXPECT_EQ(tool.wait(2s), std::optional<int>(0));
        EXPECT_EQ(tool.errorOutput(), "");
    }
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    tool.write(std::string(1000, 'x') + "\n"); // input means nothing
    expectQuiet(tool);
    expectEndsCleanly(tool);
}

// Without a server the first poll fails.
TEST(WatchWithoutServer, ErrorLineAndStatus2) {
    char dir[] = "/tmp/tarnlow-e2e-none-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    setenv("XDG_RUNTIME_DIR", dir, 1);
    setenv("PIPEWIRE_RUNTIME_DIR", dir, 1);
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kListError);
    EXPECT_EQ(tool.wait(3s), std::optional<int>(2));
    EXPECT_EQ(tool.errorOutput(), "");
    rmdir(dir);
}

TEST(AudioCaptureStatus, WritesMinusOneAndExits) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--audio-capture-status"}, {"--exclude-pid", "42", "--audio-capture-status"}}) {
        auto tool = tarnlow(args, {.pipeStdin = true});
        EXPECT_EQ(tool.readLine(5s), "-1");
        EXPECT_EQ(tool.wait(3s), std::optional<int>(0));
        EXPECT_FALSE(tool.readLine(100ms));
        EXPECT_EQ(tool.errorOutput(), "");
    }
}

} // namespace
