// capture_client: opens audio capture streams the way real applications do, for end-to-end tests
// against the private sound server (tests/sound-server.sh).
//
// Build: links libpulse and libpipewire-0.3 (pkg-config names), nothing else:
//   g++ -std=c++20 -O2 tests/capture_client.cpp $(pkg-config --cflags --libs libpulse libpipewire-0.3)
//
// Usage: capture_client [options]
//   --api pulse|native   client API: PulseAudio protocol (through pipewire-pulse) or native
//                        PipeWire pw_stream (default pulse)
//   --device NAME        source to capture from (default tarnlow-test-mic)
//   --streams N          open N capture streams on the one connection (default 1)
//   --start-paused       create the streams corked (pulse) / inactive (native)
//   --peak               a level meter: pulse PA_STREAM_PEAK_DETECT; native stream.monitor=true;
//                        float32 mono at 25 Hz either way (S16 at 44.1 kHz crashes pipewire-pulse)
//   --name TEXT          application.name
//   --name-hex HEX       application.name given as hex bytes, e.g. 41ff42 (invalid UTF-8 allowed)
//   --name-len N         application.name made of N letters 'A'
//   --binary TEXT        application.process.binary
//   --binary-hex HEX     application.process.binary given as hex bytes
//   --pid N              application.process.id (any text; it is only a claim)
//   --prop KEY=VALUE     any further client property; repeatable
//   --stream-prop KEY=VALUE  a property of each stream (and of the playback stream); repeatable
//   --rate N             sample rate asked for (default 48000; 25 with --peak)
//   --fragment-ms N      pulse: ask for audio in pieces of N ms (default: the server's choice)
//   --playback           pulse: also play silence on one stream, beside the capture streams
//   --connect-on-command pulse: connect only when the command "connect" comes on stdin
//   --comm NAME          the kernel's short name of the process (prctl), "" allowed
//   --no-dumpable        make the process non-dumpable: /proc/PID/exe and fd are root's alone
//   --fork-child         run the streams in a forked child; the parent waits for it, passes
//                        SIGTERM/SIGINT/SIGHUP on, and exits with its status
//   --no-stdin           do not read commands; run until SIGTERM/SIGINT
//
// The application.* and --prop properties go to the client (pulse: the context proplist;
// native: the context properties) and, for native, to each stream's node as well.
//
// Server behaviour worth knowing (PipeWire 0.3.65): pipewire-pulse refuses a client whose
// properties pass about 64 KiB (the connection fails: exit 1), the native protocol takes 1 MiB;
// a "pipewire.protocol" property picks the client's transport, so --prop must leave it alone.
//
// Output on stdout, one line each, flushed:
//   ready PID      once every stream is connected (PID: the process owning the streams). The
//                  session manager links the streams just after; poll for state "running".
//   paused         after a pause command took effect on the server; likewise
//   resumed
//   audio N        in answer to "audio": N bytes of samples received so far, all streams
//   burst N        after a burst took effect on the server: N bytes received during it (> 0)
// Commands on stdin, one per line: pause, resume, audio, connect, quit, and burst: resume, pause
// again as soon as the first audio has come, and say so once the pause took effect (a capture
// as short as the client can make it; from paused). End of input quits as well.
// Exit status: 0 after quit, end of input or SIGTERM/SIGINT; 1 if the server refuses or drops
// the connection or a stream; 2 for bad usage.

#include <pipewire/pipewire.h>
#include <pulse/pulseaudio.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeakRate = 25;

enum class Api { Pulse, Native };

struct Options {
    Api api = Api::Pulse;
    std::string device = "tarnlow-test-mic";
    int streams = 1;
    bool startPaused = false;
    bool peak = false;
    bool forkChild = false;
    bool readStdin = true;
    bool playback = false;
    bool connectOnCommand = false;
    bool notDumpable = false;
    std::optional<uint32_t> rate;
    std::optional<uint32_t> fragmentMs;
    std::optional<std::string> comm;
    std::vector<std::pair<std::string, std::string>> streamProps;
    std::optional<std::string> name;
    std::optional<std::string> binary;
    std::optional<std::string> pid;
    std::vector<std::pair<std::string, std::string>> props;  // in the order given
};

void usageError(const std::string& message) {
    std::fprintf(stderr, "capture_client: %s (see the comment at the top of capture_client.cpp)\n",
                 message.c_str());
    std::exit(2);
}

std::optional<std::string> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char* end = nullptr;
        long value = std::strtol(pair, &end, 16);
        if (end != pair + 2) return std::nullopt;
        bytes.push_back(static_cast<char>(value));
    }
    if (bytes.find('\0') != std::string::npos) return std::nullopt;  // properties are C strings
    return bytes;
}

std::optional<long> toNumber(std::string_view text, long min, long max) {
    std::string s(text);
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != 0 || errno != 0 || value < min || value > max) return std::nullopt;
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) usageError(std::string(arg) + " needs a value");
            return argv[++i];
        };
        auto hex = [&]() {
            auto bytes = fromHex(value());
            if (!bytes) usageError(std::string(arg) + ": give an even number of hex digits, no 00");
            return *bytes;
        };
        if (arg == "--api") {
            std::string_view v = value();
            if (v == "pulse") o.api = Api::Pulse;
            else if (v == "native") o.api = Api::Native;
            else usageError("--api takes pulse or native");
        } else if (arg == "--device") {
            o.device = value();
        } else if (arg == "--streams") {
            auto n = toNumber(value(), 1, 10000);
            if (!n) usageError("--streams takes a number from 1 to 10000");
            o.streams = static_cast<int>(*n);
        } else if (arg == "--start-paused") {
            o.startPaused = true;
        } else if (arg == "--peak") {
            o.peak = true;
        } else if (arg == "--name") {
            o.name = value();
        } else if (arg == "--name-hex") {
            o.name = hex();
        } else if (arg == "--name-len") {
            auto n = toNumber(value(), 1, 64L << 20);
            if (!n) usageError("--name-len takes a number from 1 to 64 Mi");
            o.name = std::string(static_cast<size_t>(*n), 'A');
        } else if (arg == "--binary") {
            o.binary = value();
        } else if (arg == "--binary-hex") {
            o.binary = hex();
        } else if (arg == "--pid") {
            o.pid = value();
        } else if (arg == "--prop") {
            std::string_view kv = value();
            size_t eq = kv.find('=');
            if (eq == 0 || eq == std::string_view::npos) usageError("--prop takes KEY=VALUE");
            o.props.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (arg == "--stream-prop") {
            std::string_view kv = value();
            size_t eq = kv.find('=');
            if (eq == 0 || eq == std::string_view::npos) usageError("--stream-prop takes KEY=VALUE");
            o.streamProps.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (arg == "--rate") {
            auto n = toNumber(value(), 1, 384000);
            if (!n) usageError("--rate takes a number from 1 to 384000");
            o.rate = static_cast<uint32_t>(*n);
        } else if (arg == "--fragment-ms") {
            auto n = toNumber(value(), 1, 10000);
            if (!n) usageError("--fragment-ms takes a number from 1 to 10000");
            o.fragmentMs = static_cast<uint32_t>(*n);
        } else if (arg == "--playback") {
            o.playback = true;
        } else if (arg == "--connect-on-command") {
            o.connectOnCommand = true;
        } else if (arg == "--comm") {
            o.comm = value();
        } else if (arg == "--no-dumpable") {
            o.notDumpable = true;
        } else if (arg == "--fork-child") {
            o.forkChild = true;
        } else if (arg == "--no-stdin") {
            o.readStdin = false;
        } else {
            usageError("unknown argument " + std::string(arg));
        }
    }
    return o;
}

// Every client property the options ask for, application.* first.
std::vector<std::pair<std::string, std::string>> clientProps(const Options& o) {
    std::vector<std::pair<std::string, std::string>> all;
    if (o.name) all.emplace_back("application.name", *o.name);
    if (o.binary) all.emplace_back("application.process.binary", *o.binary);
    if (o.pid) all.emplace_back("application.process.id", *o.pid);
    all.insert(all.end(), o.props.begin(), o.props.end());
    return all;
}

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void sayReady() {
    std::printf("ready %ld\n", static_cast<long>(getpid()));
    std::fflush(stdout);
}

uint32_t rateOf(const Options& o) { return o.rate.value_or(o.peak ? kPeakRate : kRate); }

void sayAudio(unsigned long long bytes) {
    std::printf("audio %llu\n", bytes);
    std::fflush(stdout);
}

// Commands read on stdin; end of input counts as Quit.
enum class Command { Pause, Resume, Audio, Connect, Quit, Burst };

void sayBurst(unsigned long long bytes) {
    std::printf("burst %llu\n", bytes);
    std::fflush(stdout);
}

class CommandReader {
public:
    // Reads what is available on fd 0 and hands each complete command to `handle`.
    template <typename Handle>
    void readAvailable(Handle handle) {
        char chunk[4096];
        ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            handle(Command::Quit);
            return;
        }
        pending_.append(chunk, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, eol);
            pending_.erase(0, eol + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
                line.pop_back();
            if (line.empty()) continue;
            if (line == "pause") handle(Command::Pause);
            else if (line == "resume") handle(Command::Resume);
            else if (line == "audio") handle(Command::Audio);
            else if (line == "connect") handle(Command::Connect);
            else if (line == "quit") handle(Command::Quit);
            else if (line == "burst") handle(Command::Burst);
            else std::fprintf(stderr, "capture_client: unknown command '%s'\n", line.c_str());
        }
    }

private:
    std::string pending_;
};

// ---------------------------------------------------------------------------------------------
// PulseAudio API (through pipewire-pulse), on a single-threaded pa_mainloop.

struct PulseClient {
    const Options& options;
    pa_mainloop* loop = nullptr;
    pa_mainloop_api* api = nullptr;
    pa_context* context = nullptr;
    std::vector<pa_stream*> streams;
    pa_stream* player = nullptr;
    unsigned long long bytes = 0;
    int readyStreams = 0;
    bool announced = false;
    bool quitting = false;
    int pendingCorks = 0;
    const char* corkAck = nullptr;
    std::optional<unsigned long long> burstFrom; // bytes when the running burst began
    bool burstEnding = false;
    CommandReader commands;
    pa_io_event* stdinEvent = nullptr;

    explicit PulseClient(const Options& o) : options(o) {}

    void quit(int code) {
        if (quitting) return;
        quitting = true;
        pa_mainloop_quit(loop, code);
    }

    void fail(const char* what) {
        if (quitting) return;  // one failure tends to bring others: report the first
        std::fprintf(stderr, "capture_client: %s: %s\n", what,
                     pa_strerror(pa_context_errno(context)));
        quit(1);
    }

    void cork(bool paused) {
        if (readyStreams < options.streams) {
            std::fprintf(stderr, "capture_client: not ready yet, %s ignored\n",
                         paused ? "pause" : "resume");
            return;
        }
        corkAck = paused ? "paused" : "resumed";
        for (pa_stream* s : streams) {
            pa_operation* op = pa_stream_cork(s, paused ? 1 : 0, &PulseClient::onCorked, this);
            if (!op) {
                fail("cork");
                return;
            }
            ++pendingCorks;
            pa_operation_unref(op);
        }
    }

    static void onCorked(pa_stream*, int success, void* self) {
        auto* c = static_cast<PulseClient*>(self);
        if (!success) {
            c->fail("cork");
            return;
        }
        if (--c->pendingCorks != 0) return;
        if (c->burstEnding) {
            c->burstEnding = false;
            sayBurst(c->bytes - *c->burstFrom);
            c->burstFrom.reset();
        } else if (c->corkAck) {
            say(c->corkAck);
        }
    }

    void burst() {
        if (burstFrom) return;
        cork(false);
        corkAck = nullptr;
        burstFrom = bytes;
    }

    static void onStdin(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
        auto* c = static_cast<PulseClient*>(self);
        c->commands.readAvailable([c](Command command) {
            if (command == Command::Quit) c->quit(0);
            else if (command == Command::Pause) c->cork(true);
            else if (command == Command::Resume) c->cork(false);
            else if (command == Command::Audio) sayAudio(c->bytes);
            else if (command == Command::Connect && !c->context) c->connect();
            else if (command == Command::Burst) c->burst();
        });
    }

    static void onSignal(pa_mainloop_api*, pa_signal_event*, int, void* self) {
        static_cast<PulseClient*>(self)->quit(0);
    }

    static void onRead(pa_stream* s, size_t, void* self) {
        const void* data;
        size_t bytes;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            auto* c = static_cast<PulseClient*>(self);
            c->bytes += bytes; // the samples themselves do not matter
            pa_stream_drop(s);
            if (c->burstFrom && !c->burstEnding && c->bytes > *c->burstFrom && c->pendingCorks == 0) {
                c->cork(true);
                c->corkAck = nullptr;
                c->burstEnding = true;
            }
        }
    }

    static void onWrite(pa_stream* s, size_t length, void*) {
        std::vector<char> silence(length, 0);
        pa_stream_write(s, silence.data(), length, nullptr, 0, PA_SEEK_RELATIVE);
    }

    pa_proplist* streamProps() const {
        pa_proplist* props = pa_proplist_new();
        for (const auto& [key, value] : options.streamProps) pa_proplist_sets(props, key.c_str(), value.c_str());
        return props;
    }

    static void onStreamState(pa_stream* s, void* self) {
        auto* c = static_cast<PulseClient*>(self);
        switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            if (++c->readyStreams == c->options.streams && !c->announced) {
                c->announced = true;
                sayReady();
            }
            break;
        case PA_STREAM_FAILED:
            c->fail("stream failed");
            break;
        case PA_STREAM_TERMINATED:
            if (!c->quitting) {
                std::fprintf(stderr, "capture_client: the server ended a stream\n");
                c->quit(1);
            }
            break;
        default:
            break;
        }
    }

    bool openStreams() {
        pa_sample_spec sampleSpec{};
        sampleSpec.format = PA_SAMPLE_FLOAT32LE;
        sampleSpec.rate = rateOf(options);
        sampleSpec.channels = 1;
        pa_channel_map map;
        pa_channel_map_init_mono(&map);

        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = options.peak ? sizeof(float) : static_cast<uint32_t>(-1);
        if (options.fragmentMs && !options.peak)
            attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(*options.fragmentMs * PA_USEC_PER_MSEC, &sampleSpec));
        int flags = PA_STREAM_ADJUST_LATENCY;
        if (options.peak) flags |= PA_STREAM_PEAK_DETECT;
        if (options.startPaused) flags |= PA_STREAM_START_CORKED;

        for (int i = 0; i < options.streams; ++i) {
            std::string title = options.peak ? "level meter" : "capture";
            if (options.streams > 1) title += " " + std::to_string(i + 1);
            pa_proplist* props = streamProps();
            pa_stream* s = pa_stream_new_with_proplist(context, title.c_str(), &sampleSpec, &map, props);
            pa_proplist_free(props);
            if (!s) return false;
            streams.push_back(s);
            pa_stream_set_state_callback(s, &PulseClient::onStreamState, this);
            pa_stream_set_read_callback(s, &PulseClient::onRead, this);
            if (pa_stream_connect_record(s, options.device.c_str(), &attr,
                                         static_cast<pa_stream_flags_t>(flags)) < 0)
                return false;
        }
        if (options.playback) {
            pa_proplist* props = streamProps();
            player = pa_stream_new_with_proplist(context, "playback", &sampleSpec, &map, props);
            pa_proplist_free(props);
            if (!player) return false;
            pa_stream_set_write_callback(player, &PulseClient::onWrite, this);
            if (pa_stream_connect_playback(player, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
                return false;
        }
        return true;
    }

    static void onContextState(pa_context* ctx, void* self) {
        auto* c = static_cast<PulseClient*>(self);
        switch (pa_context_get_state(ctx)) {
        case PA_CONTEXT_READY:
            if (!c->openStreams()) c->fail("cannot create a stream");
            break;
        case PA_CONTEXT_FAILED:
            c->fail("connection failed");
            break;
        case PA_CONTEXT_TERMINATED:
            if (!c->quitting) {
                std::fprintf(stderr, "capture_client: the server closed the connection\n");
                c->quit(1);
            }
            break;
        default:
            break;
        }
    }

    int run() {
        loop = pa_mainloop_new();
        api = pa_mainloop_get_api(loop);
        if (pa_signal_init(api) < 0) {
            std::fprintf(stderr, "capture_client: cannot set up signal handling\n");
            return 1;
        }
        pa_signal_new(SIGTERM, &PulseClient::onSignal, this);
        pa_signal_new(SIGINT, &PulseClient::onSignal, this);
        if (options.readStdin)
            stdinEvent = api->io_new(api, STDIN_FILENO,
                                     static_cast<pa_io_event_flags_t>(PA_IO_EVENT_INPUT |
                                                                      PA_IO_EVENT_HANGUP),
                                     &PulseClient::onStdin, this);

        int code = 1;
        if (options.connectOnCommand || connect()) pa_mainloop_run(loop, &code);

        quitting = true;
        if (stdinEvent) api->io_free(stdinEvent);
        for (pa_stream* s : streams) {
            pa_stream_set_state_callback(s, nullptr, nullptr);
            pa_stream_set_read_callback(s, nullptr, nullptr);
            if (pa_stream_get_state(s) == PA_STREAM_READY) pa_stream_disconnect(s);
            pa_stream_unref(s);
        }
        if (player) {
            pa_stream_set_write_callback(player, nullptr, nullptr);
            if (pa_stream_get_state(player) == PA_STREAM_READY) pa_stream_disconnect(player);
            pa_stream_unref(player);
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_signal_done();
        pa_mainloop_free(loop);
        return code;
    }

    // The context takes the process's facts (its binary among them) when it is made.
    bool connect() {
        pa_proplist* props = pa_proplist_new();
        for (const auto& [key, value] : clientProps(options)) {
            // pa_proplist_sets refuses invalid UTF-8; the raw form (with its terminating NUL,
            // as the string form stores it) carries any bytes, as a hostile client could send.
            pa_proplist_set(props, key.c_str(), value.c_str(), value.size() + 1);
        }
        if (!pa_proplist_contains(props, PA_PROP_APPLICATION_NAME))
            pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "capture_client");
        context = pa_context_new_with_proplist(api, nullptr, props);
        pa_proplist_free(props);
        if (!context) {
            std::fprintf(stderr, "capture_client: cannot create a pulse context\n");
            quit(1);
            return false;
        }
        pa_context_set_state_callback(context, &PulseClient::onContextState, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            fail("cannot connect");
            return false;
        }
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// Native PipeWire API (pw_stream), on a pw_main_loop.

struct NativeClient;

struct NativeStream {
    NativeClient* client = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    bool connected = false;
};

struct NativeClient {
    const Options& options;
    pw_main_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    std::vector<std::unique_ptr<NativeStream>> streams;
    int connectedStreams = 0;
    bool announced = false;
    int exitCode = 0;
    bool quitting = false;
    int ackSeq = -1;
    const char* ack = nullptr;
    std::optional<unsigned long long> burstFrom; // bytes when the running burst began
    spa_source* burstTimer = nullptr;            // looks for its first audio
    CommandReader commands;
    std::atomic<unsigned long long> bytes{0}; // counted on the stream's thread

    explicit NativeClient(const Options& o) : options(o) {}

    void quit(int code) {
        if (quitting) return;
        quitting = true;
        exitCode = code;
        pw_main_loop_quit(loop);
    }

    void setActive(bool active) {
        if (connectedStreams < options.streams) {
            std::fprintf(stderr, "capture_client: not ready yet, %s ignored\n",
                         active ? "resume" : "pause");
            return;
        }
        for (auto& s : streams) pw_stream_set_active(s->stream, active);
        // Acknowledge once the server has handled everything sent so far.
        ack = active ? "resumed" : "paused";
        ackSeq = pw_core_sync(core, PW_ID_CORE, 0);
    }

    static void onCoreDone(void* self, uint32_t id, int seq) {
        auto* c = static_cast<NativeClient*>(self);
        if (id == PW_ID_CORE && seq == c->ackSeq && c->ack) {
            if (std::strcmp(c->ack, "burst") == 0) {
                sayBurst(c->bytes - *c->burstFrom);
                c->burstFrom.reset();
            } else {
                say(c->ack);
            }
            c->ack = nullptr;
        }
    }

    void burst() {
        if (burstFrom || connectedStreams < options.streams) return;
        burstFrom = bytes.load();
        for (auto& s : streams) pw_stream_set_active(s->stream, true);
        pw_loop* l = pw_main_loop_get_loop(loop);
        if (!burstTimer) burstTimer = pw_loop_add_timer(l, &NativeClient::onBurstTimer, this);
        timespec soon{0, 1000000}, every{0, 1000000};
        pw_loop_update_timer(l, burstTimer, &soon, &every, false);
    }

    static void onBurstTimer(void* self, uint64_t) {
        auto* c = static_cast<NativeClient*>(self);
        if (!c->burstFrom || c->bytes.load() <= *c->burstFrom) return;
        pw_loop_update_timer(pw_main_loop_get_loop(c->loop), c->burstTimer, nullptr, nullptr, false);
        for (auto& s : c->streams) pw_stream_set_active(s->stream, false);
        c->ack = "burst";
        c->ackSeq = pw_core_sync(c->core, PW_ID_CORE, 0);
    }

    static void onCoreError(void* self, uint32_t id, int, int res, const char* message) {
        auto* c = static_cast<NativeClient*>(self);
        std::fprintf(stderr, "capture_client: server error on object %u: %s (%s)\n", id,
                     message ? message : "", spa_strerror(res));
        if (id == PW_ID_CORE) c->quit(1);
    }

    static void onStreamState(void* data, pw_stream_state, pw_stream_state state,
                              const char* error) {
        auto* s = static_cast<NativeStream*>(data);
        NativeClient* c = s->client;
        if (state == PW_STREAM_STATE_ERROR) {
            std::fprintf(stderr, "capture_client: stream error: %s\n", error ? error : "");
            c->quit(1);
        } else if (state == PW_STREAM_STATE_UNCONNECTED && s->connected && !c->quitting) {
            std::fprintf(stderr, "capture_client: the server dropped a stream\n");
            c->quit(1);
        } else if ((state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) &&
                   !s->connected) {
            s->connected = true;
            if (++c->connectedStreams == c->options.streams && !c->announced) {
                c->announced = true;
                sayReady();
            }
        }
    }

    static void onProcess(void* data) {
        auto* s = static_cast<NativeStream*>(data);
        while (pw_buffer* b = pw_stream_dequeue_buffer(s->stream)) {
            if (b->buffer->n_datas > 0 && b->buffer->datas[0].chunk) s->client->bytes += b->buffer->datas[0].chunk->size;
            pw_stream_queue_buffer(s->stream, b);
        }
    }

    static void onStdin(void* self, int, uint32_t) {
        auto* c = static_cast<NativeClient*>(self);
        c->commands.readAvailable([c](Command command) {
            if (command == Command::Quit) c->quit(0);
            else if (command == Command::Pause) c->setActive(false);
            else if (command == Command::Resume) c->setActive(true);
            else if (command == Command::Audio) sayAudio(c->bytes);
            else if (command == Command::Burst) c->burst();
        });
    }

    static void onSignal(void* self, int) { static_cast<NativeClient*>(self)->quit(0); }

    pw_properties* withClientProps(pw_properties* props) const {
        for (const auto& [key, value] : clientProps(options))
            pw_properties_set(props, key.c_str(), value.c_str());
        return props;
    }

    bool openStreams() {
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &NativeClient::onStreamState;
            e.process = &NativeClient::onProcess;
            return e;
        }();

        for (int i = 0; i < options.streams; ++i) {
            std::string title = options.peak ? "level meter" : "capture";
            if (options.streams > 1) title += " " + std::to_string(i + 1);
            pw_properties* props = pw_properties_new(
                PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_MEDIA_NAME, title.c_str(),
                PW_KEY_TARGET_OBJECT, options.device.c_str(), nullptr);
            if (options.peak) pw_properties_set(props, PW_KEY_STREAM_MONITOR, "true");
            withClientProps(props);
            for (const auto& [key, value] : options.streamProps) pw_properties_set(props, key.c_str(), value.c_str());

            auto s = std::make_unique<NativeStream>();
            s->client = this;
            s->stream = pw_stream_new(core, title.c_str(), props);  // takes props
            if (!s->stream) return false;
            pw_stream_add_listener(s->stream, &s->listener, &events, s.get());

            uint8_t buffer[1024];
            spa_pod_builder builder{};
            spa_pod_builder_init(&builder, buffer, sizeof buffer);
            spa_audio_info_raw info{};
            info.format = SPA_AUDIO_FORMAT_F32;
            info.rate = rateOf(options);
            info.channels = 1;
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
            const spa_pod* params[1] = {
                spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
            int flags = PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS;
            if (options.startPaused) flags |= PW_STREAM_FLAG_INACTIVE;
            NativeStream* raw = s.get();
            streams.push_back(std::move(s));
            if (pw_stream_connect(raw->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                                  static_cast<pw_stream_flags>(flags), params, 1) < 0)
                return false;
        }
        return true;
    }

    int run() {
        pw_init(nullptr, nullptr);
        loop = pw_main_loop_new(nullptr);
        if (!loop) {
            std::fprintf(stderr, "capture_client: cannot create a main loop\n");
            return 1;
        }
        pw_loop* l = pw_main_loop_get_loop(loop);
        pw_loop_add_signal(l, SIGTERM, &NativeClient::onSignal, this);
        pw_loop_add_signal(l, SIGINT, &NativeClient::onSignal, this);
        if (options.readStdin)
            pw_loop_add_io(l, STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false,
                           &NativeClient::onStdin, this);

        pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, "capture_client", nullptr);
        context = pw_context_new(l, withClientProps(props), 0);  // takes props
        if (context) core = pw_context_connect(context, nullptr, 0);
        if (!core) {
            std::fprintf(stderr, "capture_client: cannot connect: %s\n", std::strerror(errno));
            if (context) pw_context_destroy(context);
            pw_main_loop_destroy(loop);
            pw_deinit();
            return 1;
        }
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = &NativeClient::onCoreDone;
            e.error = &NativeClient::onCoreError;
            return e;
        }();
        pw_core_add_listener(core, &coreListener, &coreEvents, this);

        if (!openStreams()) {
            std::fprintf(stderr, "capture_client: cannot create a stream\n");
            exitCode = 1;
        } else {
            pw_main_loop_run(loop);
        }

        for (auto& s : streams) {
            spa_hook_remove(&s->listener);
            pw_stream_destroy(s->stream);
        }
        streams.clear();
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
        pw_context_destroy(context);
        pw_main_loop_destroy(loop);
        pw_deinit();
        return exitCode;
    }
};

// ---------------------------------------------------------------------------------------------

// Descriptors 0-2 must be open: otherwise a server socket could land on 0 and be read as input.
void ensureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

volatile sig_atomic_t forwardedChild = 0;

void forwardSignal(int sig) {
    if (forwardedChild > 0) kill(forwardedChild, sig);
}

// The parent side of --fork-child: wait for the child, passing termination signals on.
int waitForChild(pid_t child) {
    forwardedChild = child;
    struct sigaction sa {};
    sa.sa_handler = forwardSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    ensureStandardDescriptors();
    if (options.comm) prctl(PR_SET_NAME, options.comm->c_str());
    if (options.notDumpable) prctl(PR_SET_DUMPABLE, 0);
    if (options.api == Api::Native && (options.playback || options.connectOnCommand))
        usageError("--playback and --connect-on-command are for --api pulse");
    std::signal(SIGPIPE, SIG_IGN);

    if (options.forkChild) {
        std::fflush(nullptr);
        pid_t parent = getpid();
        pid_t child = fork();
        if (child < 0) {
            std::perror("capture_client: fork");
            return 1;
        }
        if (child > 0) return waitForChild(child);
        // The child: it owns the connection and the streams; it goes when the parent goes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) return 1;
    }

    if (options.api == Api::Pulse) return PulseClient(options).run();
    return NativeClient(options).run();
}
