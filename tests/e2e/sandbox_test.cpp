// Flatpak apps, in sandboxes built as Flatpak builds them (bwrap: a pid
// namespace and /proc of their own, a /.flatpak-info, only the sockets the app
// has), against the real tool on a private server of either kind: seen from
// outside, each is named by its app id; from inside, where a bundled helper
// runs, the tool answers by the server's word.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "watch_fixture.hpp"

using namespace e2e;

namespace {

const std::string kMic = "tarnlow-test-mic";

// Which sockets a sandbox has: the pulse socket (--socket=pulseaudio), and
// PipeWire's (--filesystem=xdg-run/pipewire-0).
struct Sockets {
    bool pipewire = false;
    bool network = true; // --share=network: the host's network namespace
};

// The host process whose parent is parent; 0 when there is none.
pid_t childOf(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("PPid:") && std::atoi(line.c_str() + 5) == parent)
                return std::atoi(entry.path().filename().c_str());
    }
    return 0;
}

// A sandbox of its own for the app app, on the server dir's sockets: bwrap as
// Flatpak 1.14 runs it, with /.flatpak-info written on the sandbox's own
// file system (--ro-bind-data), the tool and the capture client at their
// paths, and recordings under /rec (the server dir's rec/ on the host).
class Sandbox {
public:
    Sandbox(const std::string& app, const SoundServer& server, Sockets sockets, std::vector<std::string> command)
        : info_(server.dir() + "/" + app + ".flatpak-info"), env_(environment()) {
        std::filesystem::create_directories(server.dir() + "/rec");
        std::ofstream(info_) << "[Application]\nname=" << app
                             << "\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n\n[Instance]\n"
                                "instance-id=1234567\nflatpak-version=1.14.10\n\n[Context]\nsockets=pulseaudio;\n";
        const std::string run = "/run/user/" + std::to_string(getuid());
        std::vector<std::string> args{"/bin/sh",
                                      "-c",
                                      "info=$1; shift; exec bwrap \"$@\" 9<\"$info\"",
                                      "sandbox",
                                      info_,
                                      "--unshare-pid",
                                      "--die-with-parent",
                                      "--ro-bind",
                                      "/usr",
                                      "/usr",
                                      "--symlink",
                                      "usr/lib",
                                      "/lib",
                                      "--symlink",
                                      "usr/lib64",
                                      "/lib64",
                                      "--symlink",
                                      "usr/bin",
                                      "/bin",
                                      "--symlink",
                                      "usr/sbin",
                                      "/sbin",
                                      "--ro-bind",
                                      "/etc",
                                      "/etc",
                                      "--dev",
                                      "/dev",
                                      "--proc",
                                      "/proc",
                                      "--tmpfs",
                                      "/tmp",
                                      "--dir",
                                      run,
                                      "--ro-bind-data",
                                      "9",
                                      "/.flatpak-info",
                                      "--ro-bind",
                                      tarnlowPath(),
                                      tarnlowPath(),
                                      "--ro-bind",
                                      captureClientPath(),
                                      captureClientPath(),
                                      "--bind",
                                      server.dir() + "/rec",
                                      "/rec",
                                      "--ro-bind",
                                      server.dir() + "/pulse/native",
                                      "/run/flatpak/pulse/native"};
        if (sockets.pipewire) args.insert(args.end(), {"--ro-bind", server.dir() + "/pipewire-0", run + "/pipewire-0"});
        if (!sockets.network) args.push_back("--unshare-net");
        args.push_back("--clearenv");
        for (const auto& variable : env_) {
            const auto equals = variable.find('=');
            args.insert(args.end(), {"--setenv", variable.substr(0, equals), variable.substr(equals + 1)});
        }
        args.push_back("--");
        args.insert(args.end(), command.begin(), command.end());
        process_.emplace(args);
    }
    ~Sandbox() { std::filesystem::remove(info_); }

    ChildProcess& process() { return *process_; }

    // Runs command in the sandbox, beside what it runs already, as the app
    // would start a helper: its pid namespace, its files, its environment.
    // It ends with the process returned (nsenter, which its own parent is).
    ChildProcess enter(std::vector<std::string> command) {
        pid_t init = 0;
        for (int i = 0; i < 100 && !(init = childOf(process_->pid())); ++i) std::this_thread::sleep_for(50ms);
        // Its init starts the app once the sandbox's files are in place: not
        // entered before, while its root is still being built.
        for (int i = 0; i < 100 && init && !childOf(init); ++i) std::this_thread::sleep_for(50ms);
        std::vector<std::string> args{
            "nsenter", "--target",         std::to_string(init), "--pid", "--mount", "--root",
            "--wd",    "/usr/bin/setpriv", "--pdeathsig",        "KILL",  "--",      "/usr/bin/env",
            "-i"};
        args.insert(args.end(), env_.begin(), env_.end());
        args.insert(args.end(), command.begin(), command.end());
        return ChildProcess(args);
    }

private:
    static std::vector<std::string> environment() {
        const std::string run = "/run/user/" + std::to_string(getuid());
        return {"PATH=/usr/bin:/bin", "HOME=/tmp", "XDG_RUNTIME_DIR=" + run,
                "PULSE_SERVER=unix:/run/flatpak/pulse/native"};
    }

    std::string info_;
    std::vector<std::string> env_;
    std::optional<ChildProcess> process_;
};

// The capture client, ready: its pid as it sees it.
pid_t ready(ChildProcess& client) {
    auto line = client.readLine(30s);
    EXPECT_TRUE(line && line->starts_with("ready ")) << client.errorOutput();
    return line && line->starts_with("ready ") ? std::atoi(line->c_str() + 6) : 0;
}

// The recording at path grows.
void expectGrows(const std::string& path) {
    const auto deadline = Clock::now() + 10s;
    std::error_code error;
    const auto first = std::filesystem::file_size(path, error);
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        if (std::filesystem::file_size(path, error) > first + 1000 && !error) return;
    }
    ADD_FAILURE() << path << " does not grow: no audio flows";
}

class Sandboxed : public WatchTest {
protected:
    void SetUp() override {
        WatchTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        E2E_REQUIRE(geteuid() == 0, "bwrap's pid namespaces without a user namespace, and nsenter, need root");
        E2E_REQUIRE(access("/usr/bin/bwrap", X_OK) == 0, "no bwrap (Debian: bubblewrap)");
    }

    // The socket sets to try: the pulse socket alone (here without the
    // network as well), then with PipeWire's.
    std::vector<Sockets> socketSets() const {
        std::vector<Sockets> sets{{.pipewire = false, .network = false}};
        if (onPipeWire()) sets.push_back({.pipewire = true});
        return sets;
    }
};
INSTANTIATE_TEST_SUITE_P(, Sandboxed, everyServer(), serverName);

// Two Flatpak apps recording at once, the first process of each (pid 2 in its
// sandbox): one through the pulse API (the pulse server sees only its claims,
// pid 2 among them), one natively on PipeWire (the capture client's pulse API
// on PulseAudio). Each is named by the app id its sandbox names.
TEST_P(Sandboxed, FromOutsideEachAppIsNamedByItsAppId) {
    Sandbox pulse("org.example.Pulse", server_, {}, {"/usr/bin/parecord", "--device=" + kMic, "/rec/p.wav"});
    std::optional<Sandbox> native;
    if (onPipeWire()) {
        native.emplace("org.example.Native", server_, Sockets{.pipewire = true},
                       std::vector<std::string>{"/usr/bin/pw-record", "--target", kMic, "/rec/n.wav"});
        expectGrows(server_.dir() + "/rec/n.wav");
    } else {
        native.emplace("org.example.Native", server_, Sockets{},
                       std::vector<std::string>{captureClientPath(), "--api", "pulse"});
        ready(native->process());
    }
    expectGrows(server_.dir() + "/rec/p.wav");
    auto tool = tarnlow();
    expectLine(tool, apps({"org.example.Native", "org.example.Pulse"}));
    expectQuiet(tool);
    expectEndsCleanly(tool);
}

// A helper bundled with an app runs in the app's sandbox: it sees only the
// sandbox's processes, and the server's outside. What the server shows is in
// the set, under the names it gives, unless a claim maps to a process of the
// sandbox: the app's own recorder is the app, and the controller's own
// capture is left out by its pid there. Paused streams are left out as
// anywhere, and so are level meters where the server hands its clients no
// pool of its audio (PipeWire); on PulseAudio the sandbox's meter is the app.
TEST_P(Sandboxed, FromInsideTheServersWordAndTheSandboxsOwnProcesses) {
    auto outside = recorder();
    expectGrows(files_ + (onPipeWire() ? "native.wav" : "pulse.wav"));
    for (const auto sockets : socketSets()) {
        SCOPED_TRACE(sockets.pipewire ? "pulse and pipewire-0" : "the pulse socket alone");
        Sandbox sandbox("org.example.Meeting", server_, sockets, {"/bin/cat"});
        auto controller = sandbox.enter({captureClientPath(), "--api", "pulse"});
        const pid_t own = ready(controller);
        auto paused = sandbox.enter({captureClientPath(), "--api", "pulse", "--start-paused"});
        ready(paused);
        auto tool = sandbox.enter({tarnlowPath(), "--exclude-pid", std::to_string(own)});
        expectLine(tool, apps({recorderName()}));
        {
            auto app = sandbox.enter({"/usr/bin/parecord", "--device=" + kMic, "/rec/inside.wav"});
            expectLine(tool, apps({"org.example.Meeting", recorderName()}));
        }
        expectLine(tool, apps({recorderName()}));
        auto meter = sandbox.enter({captureClientPath(), "--api", "pulse", "--peak"});
        ready(meter);
        if (onPipeWire()) {
            expectQuiet(tool);
        } else {
            expectLine(tool, apps({"org.example.Meeting", recorderName()}));
        }
        expectEndsCleanly(tool);
    }
}

// A Flatpak app that reads a camera through PipeWire (a virtual camera on the
// host): from outside it is named by its app id; from inside its sandbox, by
// the server's word and the sandbox's own processes, the same. Without
// --camera every line is as it was, a camera in use or not. PulseAudio
// carries no video: inside a sandbox on it, nobody films.
TEST_P(Sandboxed, ACameraReaderInASandboxIsItsApp) {
    if (!onPipeWire()) {
        Sandbox app("org.example.Camera", server_, {}, {"/bin/cat"});
        auto inside = app.enter({tarnlowPath(), "--camera"});
        EXPECT_EQ(inside.readLine(10s), R"({"cameraApps":[],"inputApps":[]})");
        expectQuiet(inside);
        expectEndsCleanly(inside);
        return;
    }
    E2E_REQUIRE(run("gst-inspect-1.0 pipewiresink >/dev/null 2>&1; echo $?") == "0\n",
                "no GStreamer PipeWire elements (gstreamer1.0-pipewire)");
    const std::string caps = "video/x-raw,format=YUY2,width=160,height=120,framerate=10/1";
    ChildProcess camera(
        {"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!", caps, "!", "pipewiresink",
         "mode=provide", "client-name=tarnlow-camera",
         "stream-properties=props,node.name=tarnlow-camera,media.class=Video/Source,media.role=Camera"});
    for (int i = 0; i < 200 && run("pw-cli ls Node | grep -c 'node.name = \"tarnlow-camera\"'") != "1\n"; ++i)
        std::this_thread::sleep_for(50ms);
    auto plain = tarnlow();
    auto cameras = tarnlow({"--camera"});
    EXPECT_EQ(cameras.readLine(10s), R"({"cameraApps":[],"inputApps":[]})");
    {
        Sandbox app("org.example.Camera", server_, Sockets{.pipewire = true},
                    {"/usr/bin/gst-launch-1.0", "-q", "pipewiresrc", "target-object=tarnlow-camera", "!", caps, "!",
                     "fakesink"});
        expectLine(cameras, R"({"cameraApps":["org.example.Camera"],"inputApps":[]})");
        auto inside = app.enter({tarnlowPath(), "--camera"});
        expectLine(inside, R"({"cameraApps":["org.example.Camera"],"inputApps":[]})");
        expectEndsCleanly(inside);
    }
    expectLine(cameras, R"({"cameraApps":[],"inputApps":[]})");
    EXPECT_EQ(plain.readLine(1s), kEmpty);
    expectQuiet(plain);
    expectEndsCleanly(cameras);
    expectEndsCleanly(plain);
}

TEST_P(Sandboxed, FromInsideAServerThatGoesAwayIsTheErrorLine) {
    Sandbox sandbox("org.example.Meeting", server_, {}, {"/bin/cat"});
    auto tool = sandbox.enter({tarnlowPath()});
    EXPECT_EQ(tool.readLine(10s), kEmpty);
    run(sourceDir() + "/tests/sound-server.sh stop " + server_.dir());
    EXPECT_EQ(tool.readLine(kChange), kListError);
    EXPECT_EQ(tool.wait(5s), std::optional<int>(2));
    EXPECT_EQ(tool.errorOutput(), "");
}

// Over the network the kernel gives no pid for the server either: that is no
// sandbox, and the server's pids are another machine's.
TEST_P(Sandboxed, AServerOverTheNetworkIsStillTheErrorLine) {
    std::string module, port;
    for (int tries = 0; tries < 20 && module.empty(); ++tries) {
        int status = 0;
        port = std::to_string(47000 + (getpid() + tries * 97) % 2000);
        module = run("pactl load-module module-native-protocol-tcp auth-anonymous=1 listen=127.0.0.1 port=" + port +
                         " 2>/dev/null",
                     &status);
        if (status != 0) module.clear();
    }
    ASSERT_FALSE(module.empty()) << "no TCP listener";
    auto recording = recorder();
    auto tool = tarnlow(
        {}, {.environment = {{"PULSE_SERVER", "tcp:127.0.0.1:" + port}, {"PIPEWIRE_REMOTE", "no-such-remote"}}});
    EXPECT_EQ(tool.readLine(kChange), kListError);
    EXPECT_EQ(tool.wait(5s), std::optional<int>(2));
    run("pactl unload-module " + module);
}

} // namespace
