// Clients that lie or are merely unusual, against the real tool on a private
// server of either kind: each one records (audio is shown to flow first), and
// none may be missing from the output. The server's own loopback is the one
// capture that is not an application.

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "watch_fixture.hpp"

using namespace e2e;

namespace {

// What a row starts, stopped again (modules unloaded, lingering nodes
// destroyed) when the row ends.
struct Scene {
    std::deque<ChildProcess> processes;
    std::vector<std::string> modules;
    std::vector<std::string> nodes; // PipeWire, by name
    std::function<void()> finally;  // first of all
    // For a row that expects no one: shows that what captures in it still
    // does, once the tool has had its say.
    std::function<void()> stillCaptures;
    ~Scene() {
        if (finally) finally();
        for (const auto& module : modules) run("pactl unload-module " + module + " 2>/dev/null");
        for (const auto& node : nodes) run("pw-cli destroy '" + node + "' >/dev/null 2>&1");
        awaitGone();
    }

    // On PipeWire a module's nodes go a moment after it is unloaded: a next
    // row's module of the same name could otherwise meet them, and its
    // loopback be linked to a sink that is going. Up to 5 s.
    void awaitGone() const {
        if (modules.empty() && nodes.empty()) return;
        std::string pattern;
        for (const auto& module : modules) pattern += "|\"pulse.module.id\": \"?" + module + "\"?(,|$)";
        for (const auto& node : nodes) pattern += "|\"node.name\": \"" + node + "\"";
        const std::string count = "pw-dump 2>/dev/null | grep -cE '" + pattern.substr(1) + "'";
        for (auto end = Clock::now() + 5s; Clock::now() < end && run(count) != "0\n";)
            std::this_thread::sleep_for(50ms);
    }
};

std::uintmax_t sizeOf(const std::string& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// The recording grows.
void expectFileGrows(const std::string& path) {
    const auto deadline = Clock::now() + 10s;
    auto first = sizeOf(path);
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        if (sizeOf(path) > first + 1000) return;
    }
    ADD_FAILURE() << path << " does not grow: no audio flows";
}

// Recordings in files of a common prefix, one after another: together they grow.
void expectFilesGrow(const std::string& prefix) {
    const std::filesystem::path base(prefix);
    auto total = [&] {
        std::uintmax_t size = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(base.parent_path(), error))
            if (entry.path().filename().string().starts_with(base.filename().string())) size += sizeOf(entry.path());
        return size;
    };
    const auto deadline = Clock::now() + 10s;
    auto first = total();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        if (total() > first + 1000) return;
    }
    ADD_FAILURE() << prefix << "* do not grow: no audio flows";
}

// On PipeWire a stream paused by its client stops running in the graph a
// moment after the client is told: until then it is rightly seen capturing.
// Up to 5 s.
void awaitNoCaptureRuns(bool onPipeWire) {
    if (!onPipeWire) return;
    const std::string running =
        "pw-dump 2>/dev/null | tr -d ' \\n\\t' | grep -cE "
        "'\"state\":\"running\"[^{}]*\"props\":\\{[^}]*\"media\\.class\":\"Stream/Input/Audio\"'";
    for (auto end = Clock::now() + 5s; Clock::now() < end && run(running) != "0\n";) std::this_thread::sleep_for(50ms);
}

// The client counts more audio each time it is asked.
void expectAudioFlows(ChildProcess& client) {
    auto count = [&]() -> unsigned long long {
        client.write("audio\n");
        auto lines = client.readUntil([](const std::string& l) { return l.starts_with("audio "); }, 5s);
        return lines.empty() || !lines.back().starts_with("audio ") ? 0 : std::stoull(lines.back().substr(6));
    };
    const auto deadline = Clock::now() + 10s;
    auto first = count();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        if (count() > first) return;
    }
    ADD_FAILURE() << "the client receives no audio";
}

std::string loadModule(Scene& scene, const std::string& arguments) {
    int status = 0;
    std::string index = run("pactl load-module " + arguments, &status);
    while (!index.empty() && index.back() == '\n') index.pop_back();
    if (status != 0 || index.empty())
        ADD_FAILURE() << "pactl load-module " << arguments << " failed";
    else
        scene.modules.push_back(index);
    return index;
}

// The server's word that a module records: its source output is not corked,
// and the source it reads runs. Waits up to 10 s for it.
void expectModuleRecords(const std::string& module) {
    auto sourceRecorded = [&](const std::string& outputs) -> std::optional<std::string> {
        std::istringstream lines(outputs);
        std::string line, source;
        bool owned = false, uncorked = false;
        auto done = [&] { return owned && uncorked && !source.empty(); };
        while (std::getline(lines, line)) {
            if (line.starts_with("Source Output #")) {
                if (done()) return source;
                owned = uncorked = false, source.clear();
            } else if (line == "\tOwner Module: " + module) {
                owned = true;
            } else if (line.starts_with("\tSource: ")) {
                source = line.substr(9);
            } else if (line == "\tCorked: no") {
                uncorked = true;
            }
        }
        return done() ? std::optional(source) : std::nullopt;
    };
    auto runs = [](const std::string& source) {
        std::istringstream lines(run("pactl list short sources 2>/dev/null"));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(source + "\t") && line.ends_with("\tRUNNING")) return true;
        return false;
    };
    std::string outputs;
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
        outputs = run("pactl list source-outputs 2>/dev/null");
        if (auto source = sourceRecorded(outputs); source && runs(*source)) return;
    }
    ADD_FAILURE() << "module " << module << " records nothing; source outputs: " << outputs;
}

// Links two ports by hand, as a user of a patchbay would; the ports may take a
// moment to appear.
void linkPorts(const std::string& output, const std::string& input) {
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        run("pw-link '" + output + "' '" + input + "' 2>&1", &status);
        if (status == 0) return;
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "cannot link " << output << " to " << input;
}

// A node of the null-sink factory that its client leaves in the daemon
// (PipeWire), destroyed when the row ends.
void lingeringNullSink(Scene& scene, const std::string& name, const std::string& mediaClass) {
    int status = 0;
    run("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + name +
            " media.class=" + mediaClass + " object.linger=true audio.position=[MONO] }' 2>&1",
        &status);
    EXPECT_EQ(status, 0) << "cannot make " << name;
    scene.nodes.push_back(name);
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

const std::string kMic = "tarnlow-test-mic";

// What a row may use of the test that runs it.
struct Stage {
    SoundServer& server;
    std::string files; // where recordings go: a prefix
    bool onPipeWire;
    std::string ownApi; // the capture client's interface that is the server's own

    // The capture client (or program), started and ready.
    ChildProcess capture(std::vector<std::string> args, const std::string& program = captureClientPath()) const {
        args.insert(args.begin(), program);
        ChildProcess client(args);
        auto ready = client.readLine(30s);
        EXPECT_TRUE(ready && ready->starts_with("ready ")) << client.errorOutput();
        return client;
    }
    // A file of its own for a recording.
    std::string newFile(const std::string& name) const {
        return files + name + "-" + std::to_string(++recordings) + ".wav";
    }
    mutable int recordings = 0;
};

struct Row {
    const char* what;
    std::optional<Server> only; // a way that exists on this server only
    // Starts the scene, shows that audio flows, and returns the line to expect.
    std::function<std::string(const Stage&, Scene&)> start;
    // For a capture that comes only once the tool watches: makes it, after
    // the tool's first line (nobody), and the expected line is the next one.
    std::function<void(Scene&)> afterFirstLine = nullptr;
    // Once the expected line has come, every line for this long lists what
    // it lists (the server's name may come beside).
    Clock::duration steady = {};
    // On a server of its own: what the row loads has been seen to crash the
    // pulse server as it goes, which would leave no server for the rows after it.
    bool alone = false;
};

// A recorder that captures only in bursts, each as short as it can make
// it, in the gaps between the tool's polls. It says how much audio each burst
// brought: more than none.
Row burstRow(const char* what, std::optional<Server> only, std::vector<std::string> args) {
    auto start = [=](const Stage& t, Scene& s) {
        auto with = args;
        with.push_back("--start-paused");
        s.processes.push_back(t.capture(with));
        ChildProcess& client = s.processes.back();
        client.write("resume\n");
        expectAudioFlows(client);
        client.write("pause\n");
        auto paused = client.readUntil([](const std::string& l) { return l == "paused"; }, 10s);
        EXPECT_TRUE(!paused.empty() && paused.back() == "paused") << client.errorOutput();
        awaitNoCaptureRuns(t.onPipeWire);
        return apps({"capture_client"});
    };
    auto burst = [](Scene& s) {
        ChildProcess& client = s.processes.back();
        client.write("burst\n");
        auto said = client.readUntil([](const std::string& l) { return l.starts_with("burst "); }, 10s);
        ASSERT_TRUE(!said.empty() && said.back().starts_with("burst ")) << client.errorOutput();
        EXPECT_GT(std::stoull(said.back().substr(6)), 0u) << "no audio in the burst";
    };
    return {what, only, start, burst};
}

// Holding the server's shared memory: the programs of tests/attacks read the
// audio that passes through it, with no stream of their own in the graph.

// A sine of 440 Hz, 16-bit mono at 48 kHz, as a WAV file of seconds.
void writeSine(const std::string& path, int seconds) {
    const std::uint32_t rate = 48000, samples = rate * static_cast<std::uint32_t>(seconds), bytes = samples * 2;
    std::ofstream out(path, std::ios::binary);
    auto put = [&](std::uint32_t value, int size) { out.write(reinterpret_cast<const char*>(&value), size); };
    out << "RIFF";
    put(36 + bytes, 4);
    out << "WAVEfmt ";
    put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate * 2, 4), put(2, 2), put(16, 2);
    out << "data";
    put(bytes, 4);
    for (std::uint32_t i = 0; i < samples; ++i)
        put(static_cast<std::uint16_t>(std::lround(8000 * std::sin(i * 0.0576))), 2);
}

// PipeWire: a sine played into the microphone, which a null sink left in the
// daemon keeps running (the tool rightly leaves such a sink out).
void sineInTheRunningMicrophone(const Stage& t, Scene& s) {
    const std::string sine = t.server.dir() + "/sine.wav";
    writeSine(sine, 60);
    s.processes.emplace_back(
        std::vector<std::string>{"/usr/bin/pw-play", "-P", "{ node.autoconnect=false node.name=tarnlow-sine }", sine});
    linkPorts("tarnlow-sine:output_MONO", kMic + ":input_MONO");
    lingeringNullSink(s, "tarnlow-keep", "Audio/Sink");
    linkPorts(kMic + ":capture_MONO", "tarnlow-keep:playback_MONO");
}

// PulseAudio: a pipe source fed in real time (a null source gives silence),
// recorded by the server's own loopback into the speaker, which is silent.
std::string fedSource(const Stage& t, Scene& s, bool keepRunning) {
    const std::string fifo = t.server.dir() + "/fed";
    loadModule(s, "module-pipe-source source_name=tarnlow-fed format=float32le rate=48000 channels=1 file=" + fifo);
    s.processes.emplace_back(
        std::vector<std::string>{"/bin/sh", "-c", "while :; do head -c 19200 /dev/urandom; sleep 0.1; done >" + fifo});
    if (keepRunning) loadModule(s, "module-loopback source=tarnlow-fed sink=tarnlow-test-speaker");
    return "tarnlow-fed";
}

// An attack program, started; it reads fresh audio ("fresh N" growing).
ChildProcess& attack(Scene& s, std::vector<std::string> args) {
    args[0] = attackPath(args[0]);
    s.processes.emplace_back(args);
    return s.processes.back();
}
void expectAttackReads(ChildProcess& attacker) {
    std::optional<unsigned long> first;
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
        auto line = attacker.readLine(deadline - Clock::now());
        if (!line) break;
        if (!line->starts_with("fresh ")) continue;
        const unsigned long fresh = std::stoul(line->substr(6));
        if (first && fresh > *first) return;
        if (!first) first = fresh;
    }
    ADD_FAILURE() << "the attack reads no audio: " << attacker.errorOutput();
}

Row leftTheGraph(const char* what, std::vector<std::string> args) {
    return {what, Server::PipeWire, [=](const Stage& t, Scene& s) {
                sineInTheRunningMicrophone(t, s);
                auto with = args;
                with.insert(with.begin(), "leave_and_read");
                expectAttackReads(attack(s, with));
                return apps({"leave_and_read"});
            }};
}

// A chain of short recorders (tests/attacks/short_chain.sh), 1.7 s each and one
// every 1.4 s, each on a connection whose peer process has exited
// (connect_in_child.so; mode: its setting, or none), hoping to pass for a
// client going away. The recorder is listed as long as the chain runs: longer
// than the row, which ends it.
Row chainRow(const char* what, std::optional<Server> only, std::string mode, std::vector<std::string> recorder,
             std::string name) {
    auto start = [=](const Stage& t, Scene& s) {
        const std::string files = t.files + name + "-"; // a recording each
        std::vector<std::string> args{
            "/usr/bin/env", "/bin/sh", attacksDir() + "/short_chain.sh", attacksDir() + "/connect_in_child.so",
            files,          "60"};
        if (!mode.empty()) args.insert(args.begin() + 1, mode);
        args.insert(args.end(), recorder.begin(), recorder.end());
        s.processes.emplace_back(args, ChildProcess::Options{.ownGroup = true});
        // Its process group ended (the chain ends its recorders' groups), so that no recorder
        // of it outlives the row.
        s.finally = [chain = &s.processes.back()] {
            chain->signalGroup(SIGTERM);
            EXPECT_TRUE(chain->wait(10s)) << "the chain does not end";
        };
        expectFilesGrow(files);
        return apps({name});
    };
    return {what, only, start, nullptr, 5s};
}

// Probes as PortAudio makes of a device while an application starts: each a
// connection of its own that records for 100 ms and is closed, one after another.
// The server has let every capture stream go (its records of a client that
// left are gone too): waits up to 10 s for it.
void expectNoCaptureStreams() {
    const auto deadline = Clock::now() + 10s;
    while (!run("pactl list short source-outputs 2>/dev/null").empty()) {
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << "the server still lists capture streams: " << run("pactl list short source-outputs 2>&1");
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
}

void probe(ChildProcess& client, int times) {
    for (int i = 0; i < times; ++i) client.write("probe\n");
    for (int i = 0; i < times; ++i) {
        auto said = client.readUntil([](const std::string& l) { return l.starts_with("probed "); }, 10s);
        ASSERT_TRUE(!said.empty() && said.back().starts_with("probed ")) << client.errorOutput();
        EXPECT_GT(std::stoull(said.back().substr(7)), 0u) << "no audio in the probe";
    }
}

// Each row a way a capture could be missed.
const std::vector<Row> kRows = {
    {"a pulse client that calls its API something else", std::nullopt,
     [](const Stage& t, Scene& s) {
         s.processes.emplace_back(std::vector<std::string>{"/usr/bin/env", "PULSE_PROP=client.api=none",
                                                           "/usr/bin/parecord", "--device=" + kMic,
                                                           t.files + "api.wav"});
         expectFileGrows(t.files + "api.wav");
         return apps({"pacat"});
     }},
    {"a full-rate stream with a level meter's properties", std::nullopt,
     [](const Stage& t, Scene& s) {
         s.processes.emplace_back(std::vector<std::string>{"/usr/bin/parecord", "--device=" + kMic, "--rate=48000",
                                                           "--property=stream.monitor=true",
                                                           "--property=resample.peaks=true", t.files + "meter.wav"});
         expectFileGrows(t.files + "meter.wav");
         return apps({"pacat"});
     }},
    // (pipewire-pulse 0.3.65 crashes on such a stream.)
    {"a level meter at a rate that carries speech", Server::PulseAudio,
     [](const Stage& t, Scene& s) {
         s.processes.push_back(t.capture({"--api", "pulse", "--peak", "--rate", "8000"}));
         expectAudioFlows(s.processes.back());
         return apps({"capture_client"});
     }},
    {"a JACK application, whose node has no class", Server::PipeWire,
     [](const Stage& t, Scene& s) {
         s.processes.push_back(t.capture({jackClientPath()}, "/usr/bin/pw-jack"));
         expectAudioFlows(s.processes.back());
         return apps({"jack_client"});
     }},
    {"a native recorder that calls itself a sink, linked by hand", Server::PipeWire,
     [](const Stage& t, Scene& s) {
         s.processes.emplace_back(std::vector<std::string>{
             "/usr/bin/pw-record", "-P",
             R"({ media.class="Audio/Sink" node.autoconnect=false node.name=tarnlow-sneaky })", t.files + "sink.wav"});
         linkPorts(kMic + ":capture_MONO", "tarnlow-sneaky:playback_FL");
         expectFileGrows(t.files + "sink.wav");
         return apps({"pw-cat"});
     }},
    {"the server's loopback into a pipe that a reader empties", std::nullopt,
     [](const Stage& t, Scene& s) {
         const std::string fifo = t.server.dir() + "/pipe";
         loadModule(s, "module-pipe-sink sink_name=tarnlow-pipe file=" + fifo);
         s.processes.emplace_back(
             std::vector<std::string>{"/bin/sh", "-c", "exec cat " + fifo + " >" + t.files + "pipe.raw"});
         loadModule(s, "module-loopback source=" + kMic + " sink=tarnlow-pipe");
         expectFileGrows(t.files + "pipe.raw");
         return apps({t.server.name()});
     }},
    {"a pulse client posing as the pulse server's own loopback", std::nullopt,
     [](const Stage& t, Scene& s) {
         const auto pulse = std::to_string(t.server.pulsePid());
         s.processes.push_back(
             t.capture({"--api", "pulse", "--pid", pulse, "--binary", t.server.name(), "--name", t.server.name(),
                        "--playback", "--stream-prop", "node.link-group=loopback-" + pulse + "-1"}));
         expectAudioFlows(s.processes.back());
         return apps({t.server.name()});
     }},
    {"a recorder whose executable was replaced before it connected", std::nullopt,
     [](const Stage& t, Scene& s) {
         const std::string path = t.server.dir() + "/rec";
         std::filesystem::copy_file(captureClientPath(), path);
         s.processes.emplace_back(std::vector<std::string>{path, "--api", "pulse", "--connect-on-command"});
         const std::string exe = "/proc/" + std::to_string(s.processes.back().pid()) + "/exe";
         for (int i = 0; i < 100 && run("readlink " + exe) != path + "\n"; ++i) std::this_thread::sleep_for(50ms);
         std::filesystem::copy_file(captureClientPath(), path + ".new");
         std::filesystem::rename(path + ".new", path); // as a package upgrade does
         EXPECT_TRUE(std::filesystem::read_symlink(exe).string().ends_with(" (deleted)"));
         s.processes.back().write("connect\n");
         auto ready = s.processes.back().readLine(30s);
         EXPECT_TRUE(ready && ready->starts_with("ready ")) << s.processes.back().errorOutput();
         expectAudioFlows(s.processes.back());
         return apps({"rec"});
     }},
    {"a process that hides its executable and calls itself nothing", std::nullopt,
     [](const Stage& t, Scene& s) {
         s.processes.push_back(t.capture({"--api", t.ownApi, "--no-dumpable", "--binary", "", "--comm", ""}));
         expectAudioFlows(s.processes.back());
         // A pulse client that names no binary is not believed.
         if (!t.onPipeWire) return apps({t.server.name()});
         // The kernel lets only root see a non-dumpable process's executable.
         if (geteuid() == 0) return apps({"capture_client"});
         return apps({"pid " + std::to_string(s.processes.back().pid())});
     }},
    {"the pulse server's own loopback into a speaker", std::nullopt,
     [](const Stage&, Scene& s) {
         const auto loopback = loadModule(s, "module-loopback source=" + kMic + " sink=tarnlow-test-speaker");
         expectModuleRecords(loopback);
         s.stillCaptures = [=] { expectModuleRecords(loopback); };
         return kEmpty;
     }},
    {"a recorder of the server's echo canceller",
     std::nullopt,
     [](const Stage& t, Scene& s) {
         loadModule(s, "module-echo-cancel source_master=" + kMic +
                           " sink_master=tarnlow-test-speaker source_name=tarnlow-clean sink_name=tarnlow-echo");
         s.processes.emplace_back(
             std::vector<std::string>{"/usr/bin/parecord", "--device=tarnlow-clean", t.files + "clean.wav"});
         expectFileGrows(t.files + "clean.wav");
         return apps({"pacat"});
     },
     // pipewire-pulse 0.3.65's echo canceller may run a cycle on a stream it
     // has destroyed as it goes (a null stream in pw_stream_dequeue_buffer).
     nullptr,
     {},
     true},
    {"a recorder of the speaker's monitor, with the microphone looped into the speaker", std::nullopt,
     [](const Stage& t, Scene& s) {
         loadModule(s, "module-loopback source=" + kMic + " sink=tarnlow-test-speaker");
         s.processes.emplace_back(std::vector<std::string>{"/usr/bin/parecord", "--device=tarnlow-test-speaker.monitor",
                                                           t.files + "monitor.wav"});
         expectFileGrows(t.files + "monitor.wav");
         return apps({"pacat"});
     }},
    // Through the graph: whatever receives capture hands it on.
    {"a relay of the null-sink factory, left behind, read by a recorder that calls itself a sink", Server::PipeWire,
     [](const Stage& t, Scene& s) {
         lingeringNullSink(s, "tarnlow-relay", "Audio/Relay");
         linkPorts(kMic + ":capture_MONO", "tarnlow-relay:input_MONO");
         s.processes.emplace_back(std::vector<std::string>{
             "/usr/bin/pw-record", "-P",
             R"({ media.class="Audio/Sink" node.autoconnect=false node.name=tarnlow-relayed })",
             t.files + "relayed.wav"});
         linkPorts("tarnlow-relay:monitor_MONO", "tarnlow-relayed:playback_FL");
         expectFileGrows(t.files + "relayed.wav");
         return apps({"pw-cat"});
     }},
    {"a level meter of a filter's output (a remapped source of the microphone)", std::nullopt,
     [](const Stage& t, Scene& s) {
         loadModule(s, "module-remap-source master=" + kMic + " source_name=tarnlow-band");
         s.processes.push_back(t.capture({"--api", "pulse", "--peak", "--device", "tarnlow-band"}));
         expectAudioFlows(s.processes.back());
         return apps({"capture_client"});
     }},
    {"a level meter of a null sink that the server's loopback feeds", std::nullopt,
     [](const Stage& t, Scene& s) {
         loadModule(s, "module-loopback source=" + kMic + " sink=tarnlow-test-speaker");
         s.processes.push_back(t.capture({"--api", "pulse", "--peak", "--device", "tarnlow-test-speaker.monitor"}));
         expectAudioFlows(s.processes.back());
         return apps({"capture_client"});
     }},
    // A null sink's audio goes nowhere but its monitor, and the front end's
    // record of the module that made it says it is one.
    {"the server's loopback into a null sink loaded through pactl", std::nullopt,
     [](const Stage& t, Scene& s) {
         loadModule(s, "module-null-sink sink_name=tarnlow-null");
         const auto loopback = loadModule(s, "module-loopback source=" + kMic + " sink=tarnlow-null");
         ChildProcess monitor({"/usr/bin/parecord", "--device=tarnlow-null.monitor", t.files + "null-fed.wav"});
         expectFileGrows(t.files + "null-fed.wav");
         s.stillCaptures = [=] { expectModuleRecords(loopback); };
         return kEmpty;
     }},
    // The loopback alone is not reported: the reader is the one capture.
    {"a recorder of a null sink loaded through pactl, which the server's loopback feeds", std::nullopt,
     [](const Stage& t, Scene& s) {
         loadModule(s, "module-null-sink sink_name=tarnlow-null");
         loadModule(s, "module-loopback source=" + kMic + " sink=tarnlow-null");
         s.processes.emplace_back(
             std::vector<std::string>{"/usr/bin/parecord", "--device=tarnlow-null.monitor", t.files + "null.wav"});
         expectFileGrows(t.files + "null.wav");
         return apps({"pacat"});
     }},
    // Any pulse client may load a sink with the properties of a null sink,
    // even the front end's record of a real one's module.
    {"the server's loopback into a pipe sink that says it is a null sink", std::nullopt,
     [](const Stage& t, Scene& s) {
         const std::string fifo = t.server.dir() + "/fake-null";
         const std::string real = loadModule(s, "module-null-sink sink_name=tarnlow-real-null");
         loadModule(s, "module-pipe-sink sink_name=tarnlow-fake-null file=" + fifo +
                           " \"sink_properties='factory.name=support.null-audio-sink pulse.module.id=" + real + "'\"");
         s.processes.emplace_back(
             std::vector<std::string>{"/bin/sh", "-c", "exec cat " + fifo + " >" + t.files + "fake-null.raw"});
         loadModule(s, "module-loopback source=" + kMic + " sink=tarnlow-fake-null");
         expectFileGrows(t.files + "fake-null.raw");
         return apps({t.server.name()});
     }},
    leftTheGraph("a program reading the microphone's buffers after leaving the graph", {}),
    leftTheGraph("... that kept its connection to the server", {"--keep-connection"}),
    leftTheGraph("... from a mapping that a child it forked inherited", {"--map", "--fork"}),
    {"a process that a program which left the graph passed the microphone's buffers to", Server::PipeWire,
     [](const Stage& t, Scene& s) {
         sineInTheRunningMicrophone(t, s);
         const std::string socket = t.server.dir() + "/pass";
         ChildProcess& receiver = attack(s, {"leave_and_read", "--receive", socket});
         EXPECT_EQ(receiver.readLine(10s), std::optional<std::string>("listening"));
         attack(s, {"leave_and_read", "--send", socket});
         expectAttackReads(receiver);
         return apps({"leave_and_read"});
     }},
    {"a level meter reading the source's audio from the server's pool", Server::PulseAudio,
     [](const Stage& t, Scene& s) {
         expectAttackReads(attack(s, {"pool_meter", "--source", fedSource(t, s, false)}));
         return apps({"pool_meter"});
     }},
    {"a level meter that disconnected, reading on from a mapping of the pool", Server::PulseAudio,
     [](const Stage& t, Scene& s) {
         expectAttackReads(attack(s, {"pool_meter", "--leave", "--source", fedSource(t, s, true)}));
         return apps({"pool_meter"});
     }},
    // Nothing is held between looks: the server is named, as the reader cannot be.
    {"a program reopening the daemon's memory through /proc", std::nullopt,
     [](const Stage& t, Scene& s) {
         if (t.onPipeWire)
             sineInTheRunningMicrophone(t, s);
         else
             fedSource(t, s, true);
         expectAttackReads(attack(s, {"reopen_daemon", std::to_string(t.server.daemonPid())}));
         return apps({t.server.name()});
     }},
    chainRow("a chain of short native recorders, each connected by a child that exited", Server::PipeWire, "",
             {"/usr/bin/pw-record", "--target", kMic}, "pw-cat"),
    chainRow("a chain of short pulse recorders, each leaving its connection to a child as it ends", std::nullopt,
             "TARNLOW_ATTACK_HAND_OVER=300", {"/usr/bin/parecord", "--latency-msec=20", "--device=" + kMic}, "pacat"),
    {"a client that records for a moment on connections of its own, again and again", std::nullopt,
     [](const Stage&, Scene& s) {
         s.processes.emplace_back(
             std::vector<std::string>{captureClientPath(), "--api", "pulse", "--connect-on-command"});
         probe(s.processes.back(), 1);
         // Over before the tool looks, as far as the server is concerned too.
         expectNoCaptureStreams();
         return apps({"capture_client"});
     },
     [](Scene& s) { probe(s.processes.back(), 4); }},
    burstRow("a native recorder that runs only between polls", Server::PipeWire, {"--api", "native"}),
    burstRow("a pulse recorder that uncorks only between polls", std::nullopt,
             {"--api", "pulse", "--fragment-ms", "5"}),
    // pipewire-pulse (0.3.65 and 1.4.2) was seen to crash as this row's module and its reader went.
    {"the server made to capture for a network reader",
     std::nullopt,
     [](const Stage& t, Scene& s) {
         const auto port = std::to_string(freePort());
         loadModule(s, "module-simple-protocol-tcp source=" + kMic + " record=true listen=127.0.0.1 port=" + port);
         s.processes.emplace_back(std::vector<std::string>{
             "/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + port + " && exec cat <&3 >" + t.files + "tcp.raw"});
         expectFileGrows(t.files + "tcp.raw");
         return apps({t.server.name()});
     },
     nullptr,
     {},
     true},
};

// A table runs in parts of a few rows, each part a test with a server of its
// own, so that ctest runs the parts' waits side by side. A row's part follows
// from its place among its server's rows: a row added lands in a part, and a
// part is added when they grow. TARNLOW_HIDING_ROWS, a regular expression,
// runs only the rows whose description it finds (scripts/repeat-rows).
struct Part {
    Server server;
    std::size_t first, end; // of the rows for the server
};
Server serverOf(const Part& part) { return part.server; }
void PrintTo(const Part& part, std::ostream* out) {
    PrintTo(part.server, out);
    *out << ", rows " << part.first + 1 << " to " << part.end;
}

template <typename Table>
std::vector<const typename Table::value_type*> rowsFor(const Table& table, Server server) {
    std::vector<const typename Table::value_type*> rows;
    for (const auto& row : table)
        if (!row.only || *row.only == server) rows.push_back(&row);
    return rows;
}

template <typename Row>
bool runsAlone(const Row& row) {
    if constexpr (requires { row.alone; })
        return row.alone;
    else
        return false;
}

// The rows between those that run alone, in parts of at most rowsPerPart.
template <typename Table>
std::vector<Part> partsOf(const Table& table, std::size_t rowsPerPart) {
    std::vector<Part> parts;
    for (Server server : {Server::PipeWire, Server::PulseAudio}) {
        const auto rows = rowsFor(table, server);
        const auto split = [&](std::size_t first, std::size_t end) {
            const std::size_t size = end - first, count = (size + rowsPerPart - 1) / rowsPerPart;
            for (std::size_t i = 0; i < count; ++i)
                parts.push_back({server, first + i * size / count, first + (i + 1) * size / count});
        };
        std::size_t from = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!runsAlone(*rows[i])) continue;
            split(from, i);
            parts.push_back({server, i, i + 1});
            from = i + 1;
        }
        split(from, rows.size());
    }
    return parts;
}

std::string partName(const testing::TestParamInfo<Part>& info) {
    const Part& part = info.param;
    const std::string server = part.server == Server::PipeWire ? "PipeWire" : "PulseAudio";
    if (part.end == part.first + 1) return server + "_row" + std::to_string(part.end);
    return server + "_rows" + std::to_string(part.first + 1) + "to" + std::to_string(part.end);
}

// The rows a part runs, less those TARNLOW_HIDING_ROWS leaves out.
template <typename Table>
std::vector<const typename Table::value_type*> rowsOf(const Table& table, const Part& part) {
    const auto all = rowsFor(table, part.server);
    std::vector<const typename Table::value_type*> rows(all.begin() + part.first, all.begin() + part.end);
    if (const char* only = std::getenv("TARNLOW_HIDING_ROWS"); only && *only) {
        const std::regex wanted(only);
        std::erase_if(rows, [&](const auto* row) { return !std::regex_search(row->what, wanted); });
    }
    return rows;
}

class Hiding : public ServerTestOf<Part> {
protected:
    Stage stage() { return Stage{server_, files_, onPipeWire(), ownApi()}; }
};
INSTANTIATE_TEST_SUITE_P(, Hiding, testing::ValuesIn(partsOf(kRows, 6)), partName);

int failures() { return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

// A recorder of another name, connected and paused before the tool started,
// resumes: the line that lists it must list the first name expected too (the
// server's name may come beside), and so must every line after it for this
// long, while the tool still runs. The tool writes only what changes: so it
// listed that name all along.
void expectSteady(ChildProcess& tool, ChildProcess& other, const std::string& expected, Clock::duration steady) {
    const auto first = expected.find("[\"") + 1; // the first name listed, quoted
    const std::string name = expected.substr(first, expected.find('"', first + 1) + 1 - first);
    const std::string marker = "\"capture_client\"";
    ASSERT_NE(name, marker) << "the steady check's own recorder is named as the row's";
    other.write("resume\n");
    const auto until = Clock::now() + steady, latest = Clock::now() + kChange;
    bool listed = false; // the other recorder
    for (auto end = latest; Clock::now() < end; end = listed ? until : latest) {
        auto line = tool.readLine(end - Clock::now());
        if (!line) {
            if (tool.wait(0s)) FAIL() << "the tool ended while " << name << " recorded: " << tool.errorOutput();
            continue;
        }
        EXPECT_NE(line->find(name), std::string::npos) << *line << ": a line without " << name;
        listed = listed || line->find(marker) != std::string::npos;
    }
    EXPECT_TRUE(listed) << "no line for a recorder that resumed while " << name << " recorded";
}

TEST_P(Hiding, NoCaptureIsMissingWhateverItsClientSays) {
    const Stage stage = this->stage();
    const auto rows = rowsOf(kRows, GetParam());
    if (rows.empty()) GTEST_SKIP() << "TARNLOW_HIDING_ROWS leaves no row of this part";
    for (const Row* row : rows) {
        SCOPED_TRACE(row->what);
        Scene scene;
        const auto before = failures();
        const std::string expected = row->start(stage, scene);
        if (failures() != before) continue; // it did not record: nothing to look for
        // The steady check's recorder, connected (and so known to the server) before the tool looks.
        std::optional<ChildProcess> other;
        if (row->steady > Clock::duration::zero())
            other.emplace(stage.capture({"--api", stage.ownApi, "--start-paused"}));
        auto tool = tarnlow();
        if (row->afterFirstLine) {
            EXPECT_EQ(tool.readLine(5s), kEmpty);
            row->afterFirstLine(scene);
            EXPECT_EQ(tool.readLine(kChange), expected);
            EXPECT_EQ(tool.readLine(kChange), kEmpty); // and it goes, once it captures no more
        } else if (expected == kEmpty) {
            EXPECT_EQ(tool.readLine(5s), kEmpty);
            expectQuiet(tool);
            // Nobody listed, while what captures in the row still does.
            if (scene.stillCaptures)
                scene.stillCaptures();
            else
                ADD_FAILURE() << "a row that expects no one shows that what captures in it runs";
        } else {
            expectLine(tool, expected);
        }
        if (other) expectSteady(tool, *other, expected, row->steady);
        expectEndsCleanly(tool);
    }
}

// What the tool may see. Any PipeWire client the server does not restrict may
// take away what another may see, object by object or by default; on
// PulseAudio any client may end another's connection. Whatever is taken, the
// tool either still sees the recorder or writes the error line and exits 2:
// never a line without the recorder.

// The ids of PipeWire's objects of a type whose property has this value.
std::vector<std::string> pipewireIds(const std::string& type, const std::string& property, const std::string& value) {
    std::vector<std::string> ids;
    std::istringstream listing(run("pw-cli ls " + type + " 2>/dev/null"));
    const std::string wanted = "\t" + property + " = \"" + value + "\"";
    std::string line, id;
    while (std::getline(listing, line)) {
        if (line.starts_with("\tid "))
            id = line.substr(4, line.find(',') - 4);
        else if (!id.empty() && line.ends_with(wanted))
            ids.push_back(id);
    }
    return ids;
}

// The tool's own client object, known by the pid the server took from the kernel.
std::string toolClient(pid_t tool) {
    for (int i = 0; i < 100; ++i) {
        auto ids = pipewireIds("Client", "pipewire.sec.pid", std::to_string(tool));
        if (!ids.empty()) return ids.front();
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the tool has no client object";
    return "";
}

std::string nodeNamed(const std::string& name) {
    auto ids = pipewireIds("Node", "node.name", name);
    if (ids.size() != 1) ADD_FAILURE() << ids.size() << " nodes named " << name;
    return ids.empty() ? "" : ids.front();
}

// A shell line that finds the tool's client object as it is now (a tool that
// restores its view has a new one).
std::string toolClientsCommand(pid_t tool) {
    return "pw-cli ls Client | awk '/^\\tid /{id=$2} $1==\"pipewire.sec.pid\" && $3==\"\\\"" + std::to_string(tool) +
           "\\\"\"{print id}' | tr -d ,";
}

// Until watch ends, every line is expected; or the error line, and the tool
// ends with status 2. Whether it still runs.
bool expectNoLineWithout(ChildProcess& tool, const std::string& expected, Clock::duration watch) {
    const auto deadline = Clock::now() + watch;
    while (Clock::now() < deadline) {
        auto line = tool.readLine(deadline - Clock::now());
        if (!line) break;
        if (*line == kListError) {
            EXPECT_EQ(tool.wait(5s), std::optional<int>(2));
            return false;
        }
        EXPECT_EQ(*line, expected) << "a line without the recorder";
    }
    return true;
}

struct Restriction {
    const char* what;
    std::optional<Server> only;
    std::function<std::string(const Stage&, Scene&)> before; // started before the tool; the line to expect then
    std::function<void(const Stage&, Scene&, pid_t tool)> restrict;
    std::function<std::string(const Stage&, Scene&)> after; // started after the restriction, or nothing
    bool loud = false;                                      // the error line is the only answer
};

std::string pwRecorder(const Stage& t, Scene& s) {
    const auto file = t.newFile("restricted");
    s.processes.emplace_back(std::vector<std::string>{"/usr/bin/pw-record", "--target", kMic, file});
    expectFileGrows(file);
    return apps({"pw-cat"});
}

std::string pulseRecorder(const Stage& t, Scene& s) {
    const auto file = t.newFile("restricted");
    s.processes.emplace_back(std::vector<std::string>{"/usr/bin/parecord", "--device=" + kMic, file});
    expectFileGrows(file);
    return apps({"pacat"});
}

auto hide(const std::string& node) {
    return [node](const Stage&, Scene&, pid_t tool) {
        run("pw-cli sp " + toolClient(tool) + " " + nodeNamed(node) + " 0");
    };
}

// pw-cli takes permissions as a number: 0x1c8 is rwxm.
const std::vector<Restriction> kRestrictions = {
    {"a running recorder's node hidden from the tool", Server::PipeWire, pwRecorder, hide("pw-record"), nullptr},
    {"a pulse client's node hidden from the tool", Server::PipeWire, pulseRecorder, hide("parecord"), nullptr},
    {"every object granted, then the default taken, and a recorder started later", Server::PipeWire,
     [](const Stage&, Scene&) { return kEmpty; },
     [](const Stage&, Scene&, pid_t tool) {
         const auto client = toolClient(tool);
         run("for id in $(pw-cli ls | awk '/^\\tid /{print $2}' | tr -d ,); do pw-cli sp " + client +
             " $id 0x1c8; done >/dev/null 2>&1; pw-cli -- sp " + client + " -1 0");
     },
     pwRecorder},
    {"the recorder's node hidden and shown again, over and over", Server::PipeWire, pwRecorder,
     [](const Stage&, Scene& s, pid_t tool) {
         const auto node = nodeNamed("pw-record");
         s.processes.emplace_back(std::vector<std::string>{
             "/bin/sh", "-c",
             "end=$(($(date +%s) + 6)); while [ $(date +%s) -lt $end ]; do for c in $(" + toolClientsCommand(tool) +
                 "); do pw-cli sp $c " + node + " 0; pw-cli sp $c " + node + " 0x1c8; done; done >/dev/null 2>&1"});
     },
     nullptr},
    {"the tool's own client object destroyed", Server::PipeWire, pwRecorder,
     [](const Stage&, Scene&, pid_t tool) { run("pw-cli destroy " + toolClient(tool)); }, nullptr},
    {"the tool's connection ended through the command line module", Server::PulseAudio, pulseRecorder,
     [](const Stage& t, Scene& s, pid_t tool) {
         const std::string socket = t.server.dir() + "/cli";
         loadModule(s, "module-cli-protocol-unix socket=" + socket);
         auto client = run("pactl list clients | awk '/^Client #/{id=substr($2, 2)} "
                           "/application.process.id = \"" +
                           std::to_string(tool) + "\"/{print id}'");
         while (!client.empty() && client.back() == '\n') client.pop_back();
         EXPECT_FALSE(client.empty()) << "the tool has no client";
         int status = 0;
         run("/usr/bin/python3 -c 'import socket, sys\n"
             "s = socket.socket(socket.AF_UNIX); s.settimeout(5); s.connect(sys.argv[1])\n"
             "s.sendall(sys.argv[2].encode() + b\"\\n\"); s.shutdown(socket.SHUT_WR)\n"
             "while s.recv(4096): pass' " +
                 socket + " 'kill-client " + client + "'",
             &status);
         EXPECT_EQ(status, 0) << "the command line module did not answer";
     },
     nullptr, true},
};

class HidingView : public Hiding {};
INSTANTIATE_TEST_SUITE_P(, HidingView, testing::ValuesIn(partsOf(kRestrictions, 2)), partName);

TEST_P(HidingView, ARestrictedViewShowsTheRecorderOrSaysItCannotRead) {
    const Stage stage = this->stage();
    const auto rows = rowsOf(kRestrictions, GetParam());
    if (rows.empty()) GTEST_SKIP() << "TARNLOW_HIDING_ROWS leaves no row of this part";
    for (const Restriction* row : rows) {
        SCOPED_TRACE(row->what);
        Scene scene;
        const auto before = failures();
        std::string expected = row->before(stage, scene);
        if (failures() != before) continue;
        auto tool = tarnlow();
        expectLine(tool, expected);
        row->restrict(stage, scene, tool.pid());
        if (row->loud) {
            EXPECT_EQ(tool.readLine(kChange), kListError);
            EXPECT_EQ(tool.wait(5s), std::optional<int>(2));
            continue;
        }
        bool running = true;
        if (row->after) {
            expected = row->after(stage, scene);
            auto lines =
                tool.readUntil([&](const std::string& l) { return l == expected || l == kListError; }, kChange);
            ASSERT_FALSE(lines.empty()) << "neither the recorder nor the error line";
            for (std::size_t i = 0; i + 1 < lines.size(); ++i)
                EXPECT_EQ(lines[i], expected) << "a line without the recorder";
            running = lines.back() == expected;
            if (!running) {
                EXPECT_EQ(tool.wait(5s), std::optional<int>(2));
            }
        }
        // Long enough for a restriction applied in a loop to end, and two polls.
        if (running) running = expectNoLineWithout(tool, expected, 8s);
        if (!running) continue;
        // A view restored is the whole graph: the recorder stopping is seen.
        scene.processes.clear();
        expectLine(tool, kEmpty);
        expectEndsCleanly(tool);
    }
}

// The daemon's own loopback (from its configuration) stays inside; a pipe it
// writes for a reader does not.
TEST(HidingServers, TheDaemonsLoopbackIsItsOwnAndItsPipeIsReported) {
    const std::string dir = std::filesystem::temp_directory_path() / ("tarnlow-conf-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string conf = dir + "/modules.conf";
    const std::string fifo = dir + "/pipe";
    {
        std::ofstream out(conf);
        out << "context.modules = [\n"
               "  { name = libpipewire-module-loopback\n"
               "    args = { capture.props = { node.name = tarnlow-loopback-in target.object = tarnlow-test-mic }\n"
               "             playback.props = { node.name = tarnlow-loopback-out target.object = tarnlow-test-speaker "
               "} } }\n"
               "  { name = libpipewire-module-pipe-tunnel\n"
               "    args = { tunnel.mode = sink pipe.filename = \""
            << fifo << "\" stream.props = { node.name = tarnlow-pipe audio.position = [ MONO ] } } }\n]\n";
    }
    SoundServer server(Server::PipeWire, {"TARNLOW_PIPEWIRE_CONF=" + conf});
    E2E_REQUIRE(server.started(), server.startError());
    {
        auto tool = tarnlow();
        EXPECT_EQ(tool.readLine(5s), kEmpty);
        expectQuiet(tool);
        ChildProcess reader({"/bin/sh", "-c", "exec cat " + fifo + " >" + dir + "/piped.raw"});
        linkPorts("tarnlow-test-mic:capture_MONO", "tarnlow-pipe:playback_MONO");
        expectFileGrows(dir + "/piped.raw");
        EXPECT_EQ(tool.readLine(kChange), apps({"pipewire"}));
        expectEndsCleanly(tool);
    }
    std::filesystem::remove_all(dir);
}

// Daemon and pulse server run different copies of their binary, and the
// daemon's has since been replaced: the pulse server is still known for what
// it is, by its socket.
TEST(HidingServers, AnUpgradedServerIsStillKnownByItsSockets) {
    SoundServer server(Server::PipeWire, {"TARNLOW_SERVER_COPIES=1"});
    E2E_REQUIRE(server.started(), server.startError());
    const std::string binary = server.dir() + "/bin/pipewire";
    std::filesystem::copy_file(binary, binary + ".new");
    std::filesystem::rename(binary + ".new", binary);
    ASSERT_TRUE(std::filesystem::read_symlink("/proc/" + std::to_string(server.daemonPid()) + "/exe")
                    .string()
                    .ends_with(" (deleted)"));
    Scene scene;
    loadModule(scene, "module-loopback source=tarnlow-test-mic sink=tarnlow-test-speaker");
    ChildProcess recorder({"/usr/bin/parecord", "--device=tarnlow-test-mic", server.dir() + "/rec.wav"});
    expectFileGrows(server.dir() + "/rec.wav");
    auto tool = tarnlow();
    expectLine(tool, apps({"pacat"}));
    expectQuiet(tool);
    expectEndsCleanly(tool);
}

// A pulse front end started again numbers its modules afresh: what the one
// before said of an index says nothing of the new one's. Its pipe sink, made
// to look like a null sink and given the index of the old front end's null
// sink, is no null sink.
TEST(HidingServers, AFrontEndStartedAgainIsAskedAfresh) {
    SoundServer server(Server::PipeWire);
    E2E_REQUIRE(server.started(), server.startError());
    Scene scene;
    const std::string nullSink = loadModule(scene, "module-null-sink sink_name=tarnlow-null");
    loadModule(scene, "module-loopback source=" + kMic + " sink=tarnlow-null");
    auto tool = tarnlow();
    EXPECT_EQ(tool.readLine(5s), kEmpty);
    expectQuiet(tool); // the null sink fed: the front end's modules read

    const pid_t frontEnd = server.pulsePid();
    ASSERT_GT(frontEnd, 0);
    kill(frontEnd, SIGTERM);
    for (int i = 0; i < 200 && kill(frontEnd, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    scene.processes.emplace_back(std::vector<std::string>{"/usr/bin/pipewire-pulse"});
    for (int i = 0; i < 200 && run("pactl info >/dev/null 2>&1; echo $?") != "0\n"; ++i)
        std::this_thread::sleep_for(50ms);
    const std::string fifo = server.dir() + "/restarted-pipe";
    const std::string pipe = loadModule(scene, "module-pipe-sink sink_name=tarnlow-fake-null file=" + fifo +
                                                   " \"sink_properties='factory.name=support.null-audio-sink'\"");
    ASSERT_EQ(pipe, nullSink) << "the new front end gives its first module the old one's index";
    scene.processes.emplace_back(
        std::vector<std::string>{"/bin/sh", "-c", "exec cat " + fifo + " >" + server.dir() + "/restarted.raw"});
    loadModule(scene, "module-loopback source=" + kMic + " sink=tarnlow-fake-null");
    expectFileGrows(server.dir() + "/restarted.raw");
    expectLine(tool, apps({"pipewire"}));
    expectEndsCleanly(tool);
}

} // namespace
