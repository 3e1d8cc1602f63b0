// The tarnlow binary against a private sound server, PipeWire or PulseAudio,
// with real capture clients.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "watch_fixture.hpp"

using namespace e2e;

namespace {

// What holds on every server.
class Watch : public WatchTest {};
// Googletest builds a new fixture object for each test, and its constructor makes the server, so
// every TEST_P of this suite runs twice, each time against a server no other test has touched.
INSTANTIATE_TEST_SUITE_P(, Watch, everyServer(), serverName);

TEST_P(Watch, FirstLineIsEmptyAndNothingFollowsWithoutChange) {
    auto tool = tarnlow();
    // expectQuiet starts its wait after this line has been consumed, so a repeat of the empty line
    // at a later poll would fail the test.
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    expectQuiet(tool);
    expectEndsCleanly(tool);
}

TEST_P(Watch, RecordersAppearAndDisappearOneLinePerChange) {
    auto tool = tarnlow();
    // Lines are taken here with readLine, not expectLine, which would skip lines until the wanted
    // one came. An extra or intermediate line therefore fails the comparison that follows it.
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    {
        auto own = recorder();
        EXPECT_EQ(tool.readLine(kChange), apps({recorderName()}));
        {
            auto pulse = startCaptureClient({"--api", "pulse"});
            // apps() keeps the order it is given and the line is compared whole, so capture_client
            // has to stand first; it also sorts before both pw-cat and pacat.
            EXPECT_EQ(tool.readLine(kChange), apps({"capture_client", recorderName()}));
            expectQuiet(tool);
            // The server's own recorder is stopped while the other client still records, so the
            // list must shrink to one name. The client's end, at the close of its scope, then
            // empties it.
            own.signal(SIGTERM);
            EXPECT_EQ(tool.readLine(kChange), apps({"capture_client"}));
        }
        EXPECT_EQ(tool.readLine(kChange), kEmpty);
    }
    expectQuiet(tool);
    expectEndsCleanly(tool);
}

TEST_P(Watch, ExcludePidHidesTheNamedRecorderOnly) {
    auto own = recorder();
    auto pulse = startCaptureClient({"--api", "pulse"});
    // The pid to exclude for the capture client is that of the process that captures, which need
    // not be the one started.
    const auto ownPid = std::to_string(own.pid()), pulsePid = std::to_string(pulse.capturer);
    const auto both = apps({"capture_client", recorderName()});
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // A plain pid and one with a leading plus hide that recorder. A pid with trailing text, the
    // form with an equals sign, and a good pid after a junk one hide nobody, so both names stay.
    const std::vector<Case> cases = {
        {{"--exclude-pid", ownPid}, apps({"capture_client"})},
        {{"--exclude-pid", "+" + pulsePid}, apps({recorderName()})},
        {{"--exclude-pid", ownPid + "x"}, both},
        {{"--exclude-pid=" + ownPid}, both},
        {{"--exclude-pid", "junk", "--exclude-pid", ownPid}, both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto tool = tarnlow(c.args);
        // recorder() does not wait until its stream runs, so the first lines may lack a name;
        // expectLine reads on until the full set appears.
        expectLine(tool, c.expected);
        expectEndsCleanly(tool);
    }
}

// On PulseAudio itself a level meter's client is handed the server's pool,
// where it can read the audio at full rate: there a meter captures.
TEST_P(Watch, PausedStreamsAndLevelMetersAreNotCapturing) {
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    auto paused = startCaptureClient({"--api", "pulse", "--start-paused"});
    // This client stays paused to the end. Both clients share a name, so the empty line after the
    // other one pauses again also shows that this one is not counted.
    auto ownPaused = startCaptureClient({"--api", ownApi(), "--start-paused"});
    // Declared outside the branches so that the meter, whichever branch starts it, lives until the
    // end of the test.
    std::optional<Recorder> meter;
    // On PipeWire the meter starts before the quiet check, which must see nothing of it. On
    // PulseAudio it starts only once the list is empty again, so the new line can come from
    // nothing else.
    if (onPipeWire()) meter.emplace(startCaptureClient({"--api", "pulse", "--peak"}));
    expectQuiet(tool);
    paused.process.write("resume\n");
    EXPECT_EQ(tool.readLine(kChange), apps({"capture_client"}));
    paused.process.write("pause\n");
    EXPECT_EQ(tool.readLine(kChange), kEmpty);
    if (!onPipeWire()) {
        meter.emplace(startCaptureClient({"--api", "pulse", "--peak"}));
        EXPECT_EQ(tool.readLine(kChange), apps({"capture_client"}));
    }
    expectEndsCleanly(tool);
}

TEST_P(Watch, HelperRunningItsParentsExecutableAnswersToTheParent) {
    for (const std::string& api :
         onPipeWire() ? std::vector<std::string>{"native", "pulse"} : std::vector<std::string>{"pulse"}) {
        SCOPED_TRACE(api);
        auto helper = startCaptureClient({"--api", api, "--fork-child"});
        // If the capturer were the started process itself, excluding that pid would prove nothing
        // about parents.
        ASSERT_NE(helper.capturer, helper.process.pid());
        // This first run shows that the helper's stream is already visible. The empty line of the
        // second run is then due to the excluded parent pid and not to a stream that has yet to
        // start.
        auto seen = tarnlow();
        expectLine(seen, apps({"capture_client"}));
        expectEndsCleanly(seen);
        auto hidden = tarnlow({"--exclude-pid", std::to_string(helper.process.pid())});
        EXPECT_EQ(hidden.readLine(5s), kEmpty);
        expectQuiet(hidden);
        expectEndsCleanly(hidden);
    }
}

// Returns the mount point of the first cgroup2 file system whose cgroup.procs this process may
// write, or an empty string when there is none, which the caller takes as a reason not to run.
std::string writableCgroupRoot() {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, path, type, rest;
    // The first three fields are split at blanks and getline takes the rest of the line, so the
    // next round starts at the next mount.
    while (mounts >> device >> path >> type && std::getline(mounts, rest))
        if (type == "cgroup2" && access((path + "/cgroup.procs").c_str(), W_OK) == 0) return path;
    return {};
}

TEST_P(Watch, HelperInsideAnApplicationScopeIsReportedByItsApplicationId) {
    const std::string root = writableCgroupRoot();
    E2E_REQUIRE(geteuid() == 0 && !root.empty(), "needs root and a writable cgroup2 hierarchy");
    // With test pid 4321 the directory is app-test-org.example.Rec-4321.scope, and the tool must
    // report the part between the launcher name and the number, org.example.Rec. The pid keeps
    // concurrent runs apart.
    const std::string scope = root + "/app-test-org.example.Rec-" + std::to_string(getpid()) + ".scope";
    // A directory left by an earlier run with the same pid is used again.
    ASSERT_TRUE(mkdir(scope.c_str(), 0755) == 0 || errno == EEXIST) << scope;
    {
        // The shell moves itself into the scope, then becomes the client, whose
        // helper child inherits the scope.
        ChildProcess recorder({"/bin/sh", "-c",
                               "echo $$ > " + scope + "/cgroup.procs && exec " + captureClientPath() + " --api " +
                                   ownApi() + " --fork-child"});
        // The client's first line shows that the shell has joined the scope and become the client,
        // since exec comes only after the write succeeded.
        ASSERT_TRUE(recorder.readLine(10s)) << recorder.errorOutput();
        auto tool = tarnlow();
        expectLine(tool, apps({"org.example.Rec"}));
        expectEndsCleanly(tool);
        // exec keeps the shell's pid, so this is the pid of the client, the parent of the helper
        // that captures. Excluding it must work inside a scope too.
        auto hidden = tarnlow({"--exclude-pid", std::to_string(recorder.pid())});
        EXPECT_EQ(hidden.readLine(5s), kEmpty);
        expectEndsCleanly(hidden);
    }
    // The kernel refuses to remove a cgroup that still holds processes, so removal is tried for
    // about two seconds (100 times 20 ms) while the recorder and its helper go away.
    for (int i = 0; i < 100 && rmdir(scope.c_str()) != 0; ++i) usleep(20000);
}

TEST_P(Watch, DaemonKilledMidRunGivesTheErrorLineAndStatus2) {
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    // A pid of 0 would make kill signal the test's own process group, and -1 nearly every process
    // it may signal, hence a fatal assertion before the call.
    ASSERT_GT(server_.daemonPid(), 0);
    kill(server_.daemonPid(), SIGKILL);
    EXPECT_EQ(tool.readLine(5s), kListError);
    EXPECT_EQ(tool.wait(3s), std::optional<int>(2));
    EXPECT_EQ(tool.errorOutput(), "");
}

// What only PipeWire has, and what needs a server but not a particular one.
class WatchPipeWire : public WatchTest {};
INSTANTIATE_TEST_SUITE_P(, WatchPipeWire, testing::Values(Server::PipeWire), serverName);

TEST_P(WatchPipeWire, NativeStreamMarkedAsMonitorStillCaptures) {
    // Only the pulse server's level meters receive peaks instead of audio.
    auto meter = startCaptureClient({"--api", "native", "--peak"});
    auto tool = tarnlow();
    expectLine(tool, apps({"capture_client"}));
    expectEndsCleanly(tool);
}

// The client carries no media, so the context's data-loop thread is neither
// left running nor started (the library's versions differ in when it starts).
TEST_P(WatchPipeWire, TheToolRunsOnOneThread) {
    // Each thread has one directory under task, so the number of entries is the number of threads.
    // Counting uses up the iterator, so each call opens the directory anew.
    auto threads = [](pid_t pid) {
        auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task");
        return std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks));
    };
    auto tool = tarnlow();
    // The first line shows that a poll has finished, so the count is taken after the tool has
    // connected. It is taken again below with a stream present.
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    EXPECT_EQ(threads(tool.pid()), 1);
    auto recorder = startCaptureClient({"--api", "native"});
    expectLine(tool, apps({"capture_client"}));
    EXPECT_EQ(threads(tool.pid()), 1);
    expectEndsCleanly(tool);
}

// A PipeWire system's pulse socket is PipeWire's own front end: PipeWire is
// asked first, whatever PULSE_SERVER names.
TEST_P(WatchPipeWire, PipeWireIsAskedBeforePulseAudio) {
    SoundServer pulseaudio(Server::PulseAudio);
    E2E_REQUIRE(pulseaudio.started(), pulseaudio.startError());
    // The runtime directories lead to the PipeWire server and PULSE_SERVER to the separate
    // PulseAudio one, so the recorders and the tool can each reach both, and the tool's choice
    // decides what it reports.
    const std::vector<std::pair<std::string, std::optional<std::string>>> environment = {
        {"XDG_RUNTIME_DIR", server_.dir()},
        {"PIPEWIRE_RUNTIME_DIR", server_.dir()},
        {"PULSE_RUNTIME_PATH", std::nullopt},
        {"PULSE_SERVER", "unix:" + pulseaudio.dir() + "/pulse/native"}};
    ChildProcess pulseRecorder({"/usr/bin/parecord", "--device=tarnlow-test-mic", files_ + "pa.wav"},
                               {.environment = environment});
    auto tool = tarnlow({}, {.environment = environment});
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    expectQuiet(tool);
    ChildProcess native({"/usr/bin/pw-record", "--target", "tarnlow-test-mic", files_ + "pw.wav"},
                        {.environment = environment});
    // Only pw-cat may appear: a tool that merged both servers would list pacat as well.
    EXPECT_EQ(tool.readLine(kChange), apps({"pw-cat"}));
    expectEndsCleanly(tool);
}

TEST_P(WatchPipeWire, StandardInputEndingEndsTheTool) {
    struct Case {
        const char* name;
        ChildProcess::Options options;
    };
    for (const auto& c : {Case{"empty file", {.pipeStdin = false, .stdinFile = "/dev/null"}},
                          Case{"closed", {.pipeStdin = false, .closeStdin = true}}}) {
        SCOPED_TRACE(c.name);
        auto tool = tarnlow({}, c.options);
        EXPECT_EQ(tool.readLine(5s), kEmpty); // the first poll runs before input is looked at
        // No closeStdin here: the end of input comes from the way the tool was started, and it
        // must exit with status 0 by itself.
        EXPECT_EQ(tool.wait(2s), std::optional<int>(0));
        EXPECT_EQ(tool.errorOutput(), "");
    }
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    tool.write(std::string(1000, 'x') + "\n"); // input means nothing
    expectQuiet(tool);
    expectEndsCleanly(tool);
}

// What only PulseAudio has.
class WatchPulseAudio : public WatchTest {};
INSTANTIATE_TEST_SUITE_P(, WatchPulseAudio, testing::Values(Server::PulseAudio), serverName);

// The server is found as libpulse finds it: PULSE_SERVER, else the runtime
// directory's socket.
TEST_P(WatchPulseAudio, PulseServerNamesTheServer) {
    const std::string socket = server_.dir() + "/pulse/native";
    // This directory has a pulse subdirectory but no socket in it, so a lookup there finds no
    // server.
    const std::string nowhere = server_.dir() + "/nowhere";
    std::filesystem::create_directories(nowhere + "/pulse");
    struct Case {
        const char* what;
        std::optional<std::string> pulseServer, runtimeDir;
        bool found;
    };
    auto recorder = parecord();
    // In the first three cases the runtime directory leads nowhere, so only PULSE_SERVER can find
    // the server. In the last the runtime directory would work, but PULSE_SERVER names a dead
    // socket and must win, which gives the error line.
    for (const auto& c : std::vector<Case>{
             {"PULSE_SERVER alone", "unix:" + socket, nowhere, true},
             {"PULSE_SERVER as a plain path", socket, nowhere, true},
             {"the first server of a list that answers", "unix:" + nowhere + "/pulse/native unix:" + socket, nowhere,
              true},
             {"the runtime directory, without PULSE_SERVER", std::nullopt, server_.dir(), true},
             {"PULSE_SERVER naming no server, over the runtime directory", "unix:" + nowhere + "/pulse/native",
              server_.dir(), false},
         }) {
        SCOPED_TRACE(c.what);
        // PULSE_RUNTIME_PATH is unset because libpulse prefers it to XDG_RUNTIME_DIR, and an
        // inherited value would override the directory under test.
        auto tool = tarnlow({}, {.environment = {{"PULSE_SERVER", c.pulseServer},
                                                 {"XDG_RUNTIME_DIR", c.runtimeDir},
                                                 {"PULSE_RUNTIME_PATH", std::nullopt}}});
        if (c.found) {
            expectLine(tool, apps({"pacat"}));
            expectEndsCleanly(tool);
        } else {
            EXPECT_EQ(tool.readLine(5s), kListError);
            EXPECT_EQ(tool.wait(3s), std::optional<int>(2));
            EXPECT_EQ(tool.errorOutput(), "");
        }
    }
}

// libpulse writes its own errors to standard error, and more when asked to;
// the tool never does.
TEST_P(WatchPulseAudio, NothingOfLibpulseReachesStandardError) {
    // A client configuration that does not parse gives libpulse something to complain about even
    // when the server answers.
    const std::string config = server_.dir() + "/broken-client.conf";
    std::ofstream(config) << "not a setting\n";
    for (bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "a server" : "no server");
        std::vector<std::pair<std::string, std::optional<std::string>>> environment = {{"PULSE_LOG", "4"},
                                                                                       {"PULSE_CLIENTCONFIG", config}};
        if (!reachable) environment.emplace_back("PULSE_SERVER", "unix:" + server_.dir() + "/none");
        auto tool = tarnlow({}, {.environment = environment});
        EXPECT_EQ(tool.readLine(5s), reachable ? kEmpty : kListError);
        // With a server this is what ends the tool, with status 0; without one it ends by itself
        // with status 2.
        tool.closeStdin();
        EXPECT_EQ(tool.wait(3s), std::optional<int>(reachable ? 0 : 2));
        EXPECT_EQ(tool.errorOutput(), "");
    }
}

// Without a server the first poll fails.
TEST(WatchWithoutServer, ErrorLineAndStatus2) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/tarnlow-e2e-none-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // Both runtime directories are empty and both pulse variables are unset, so a sound server
    // already running for the user cannot be found through them.
    auto tool = tarnlow({}, {.environment = {{"XDG_RUNTIME_DIR", dir},
                                             {"PIPEWIRE_RUNTIME_DIR", dir},
                                             {"PULSE_RUNTIME_PATH", std::nullopt},
                                             {"PULSE_SERVER", std::nullopt}}});
    EXPECT_EQ(tool.readLine(5s), kListError);
    EXPECT_EQ(tool.wait(3s), std::optional<int>(2));
    EXPECT_EQ(tool.errorOutput(), "");
    std::filesystem::remove_all(dir);
}

TEST(AudioCaptureStatus, WritesMinusOneAndExits) {
    // The second set puts another option first, so the status option must be recognised after it
    // as well.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--audio-capture-status"}, {"--exclude-pid", "42", "--audio-capture-status"}}) {
        // Standard input stays an open pipe, so the exit cannot be put down to input ending.
        auto tool = tarnlow(args, {.pipeStdin = true});
        EXPECT_EQ(tool.readLine(5s), "-1");
        EXPECT_EQ(tool.wait(3s), std::optional<int>(0));
        // Read after the exit, this shows that -1 was the only line and that no watch output
        // followed.
        EXPECT_FALSE(tool.readLine(100ms));
        EXPECT_EQ(tool.errorOutput(), "");
    }
}

} // namespace
