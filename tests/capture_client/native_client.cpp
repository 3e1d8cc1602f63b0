// The capture client on the native PipeWire API (pw_stream), on a pw_main_loop.

#include "capture_client.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace capture_client {

namespace {

// Records from a device through one PipeWire connection, counts the bytes that arrive and obeys
// commands from standard input. run() builds the loop, context, core and streams in that order,
// stays in the loop until quit() is called, then takes everything down. Replies to pause, resume
// and burst are not printed at once: the request is followed by a core sync, and the matching done
// event prints the line. Callbacks get a raw pointer to the client or to one of its streams, so
// both must stay at the same address until their listeners are removed.
struct NativeClient;

// Holds the per-stream state the callbacks need. It is allocated on the heap because PipeWire
// keeps the address of listener, and of the struct itself as callback data, while the vector that
// owns it may grow and move its elements.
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
    // Sequence number of the sync whose done event releases the line in ack; ack is null when no
    // line is owed.
    int ackSeq = -1;
    const char* ack = nullptr;
    std::optional<unsigned long long> burstFrom; // bytes when the running burst began
    spa_source* burstTimer = nullptr;            // looks for its first audio
    CommandReader commands;
    std::atomic<unsigned long long> bytes{0}; // counted on the stream's thread

    explicit NativeClient(const Options& o) : options(o) {}

    // The first call decides the exit status; later ones are ignored, so an error that follows an
    // orderly quit cannot change it.
    void quit(int code) {
        if (quitting) return;
        quitting = true;
        exitCode = code;
        pw_main_loop_quit(loop);
    }

    // Refuses until all streams have connected: with --streams 3 and two connected, the command is
    // dropped with a note on stderr and no acknowledgement follows.
    void setActive(bool active) {
        if (connectedStreams < options.streams) {
            std::fprintf(stderr, "capture_client: not ready yet, %s ignored\n", active ? "resume" : "pause");
            return;
        }
        for (auto& s : streams) pw_stream_set_active(s->stream, active);
        // Acknowledge once the server has handled everything sent so far.
        ack = active ? "resumed" : "paused";
        ackSeq = pw_core_sync(core, PW_ID_CORE, 0);
    }

    static void onCoreDone(void* self, uint32_t id, int seq) {
        auto* c = static_cast<NativeClient*>(self);
        // Done events for other syncs carry another number and are passed over.
        if (id == PW_ID_CORE && seq == c->ackSeq && c->ack) {
            if (std::strcmp(c->ack, "burst") == 0) {
                // The count is taken here and not when the pause was sent, so it includes audio
                // that arrived before the server had handled the pause.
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
        // The baseline is read before the streams are activated, so that the first audio counts
        // towards the burst.
        burstFrom = bytes.load();
        for (auto& s : streams) pw_stream_set_active(s->stream, true);
        pw_loop* l = pw_main_loop_get_loop(loop);
        // The timer is created once and armed again for each later burst.
        if (!burstTimer) burstTimer = pw_loop_add_timer(l, &NativeClient::onBurstTimer, this);
        // Both values are {seconds, nanoseconds}: the first look comes after 1 ms, then one each 1
        // ms.
        timespec soon{0, 1000000}, every{0, 1000000};
        pw_loop_update_timer(l, burstTimer, &soon, &every, false);
    }

    static void onBurstTimer(void* self, uint64_t) {
        auto* c = static_cast<NativeClient*>(self);
        // The comparison is strict: with a baseline of 9600 the timer keeps running at 9600 bytes
        // and acts at 9604.
        if (!c->burstFrom || c->bytes.load() <= *c->burstFrom) return;
        // Null times disarm the timer. Left running, it would send another pause and sync on each
        // tick until the done event clears burstFrom.
        pw_loop_update_timer(pw_main_loop_get_loop(c->loop), c->burstTimer, nullptr, nullptr, false);
        for (auto& s : c->streams) pw_stream_set_active(s->stream, false);
        c->ack = "burst";
        c->ackSeq = pw_core_sync(c->core, PW_ID_CORE, 0);
    }

    static void onCoreError(void* self, uint32_t id, int, int res, const char* message) {
        auto* c = static_cast<NativeClient*>(self);
        std::fprintf(stderr, "capture_client: server error on object %u: %s (%s)\n", id, message ? message : "",
                     spa_strerror(res));
        // Errors on other objects are just logged here; a stream that fails reports it through
        // onStreamState.
        if (id == PW_ID_CORE) c->quit(1);
    }

    static void onStreamState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* s = static_cast<NativeStream*>(data);
        NativeClient* c = s->client;
        if (state == PW_STREAM_STATE_ERROR) {
            std::fprintf(stderr, "capture_client: stream error: %s\n", error ? error : "");
            c->quit(1);
        } else if (state == PW_STREAM_STATE_UNCONNECTED && s->connected && !c->quitting) {
            std::fprintf(stderr, "capture_client: the server dropped a stream\n");
            // Unconnected is also the state a stream starts in, so it counts as a drop only after
            // the stream had connected and while the client is not quitting.
            c->quit(1);
        } else if ((state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) && !s->connected) {
            // Paused has to count as connected because a stream created inactive does not go on to
            // streaming by itself. The flag keeps later changes between paused and streaming from
            // counting the same stream twice.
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
            if (b->buffer->n_datas > 0 && b->buffer->datas[0].chunk)
                s->client->bytes += b->buffer->datas[0].chunk->size;
            // Each dequeued buffer goes back even if it held nothing; the pool is finite and the
            // stream would otherwise run out of buffers.
            pw_stream_queue_buffer(s->stream, b);
        }
    }

    // Connect and Probe have no branch here and are ignored without a message.
    static void onStdin(void* self, int, uint32_t) {
        auto* c = static_cast<NativeClient*>(self);
        c->commands.readAvailable([c](Command command) {
            if (command == Command::Quit)
                c->quit(0);
            else if (command == Command::Pause)
                c->setActive(false);
            else if (command == Command::Resume)
                c->setActive(true);
            else if (command == Command::Audio)
                sayAudio(c->bytes);
            else if (command == Command::Burst)
                c->burst();
        });
    }

    static void onSignal(void* self, int) { static_cast<NativeClient*>(self)->quit(0); }

    // Setting a key again replaces its value, so options override the defaults already in props.
    // The same pointer is returned so that the call can stand inside another call's arguments.
    pw_properties* withClientProps(pw_properties* props) const {
        for (const auto& [key, value] : clientProps(options)) pw_properties_set(props, key.c_str(), value.c_str());
        return props;
    }

    // Stops at the first failure and returns false; streams made up to then stay in the vector for
    // run() to destroy.
    bool openStreams() {
        // The listeners keep a pointer to this table, so it has to outlive the function.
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
                PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Communication",
                PW_KEY_MEDIA_NAME, title.c_str(), PW_KEY_TARGET_OBJECT, options.device.c_str(), nullptr);
            if (options.peak) pw_properties_set(props, PW_KEY_STREAM_MONITOR, "true");
            withClientProps(props);
            // Applied last, so --stream-prop wins over both the defaults and the client
            // properties.
            for (const auto& [key, value] : options.streamProps) pw_properties_set(props, key.c_str(), value.c_str());

            auto s = std::make_unique<NativeStream>();
            s->client = this;
            s->stream = pw_stream_new(core, title.c_str(), props); // takes props
            if (!s->stream) return false;
            // Listening starts before the connect below so that no state change is missed.
            pw_stream_add_listener(s->stream, &s->listener, &events, s.get());

            // The format pod is built inside this array and params points into it, so it must live
            // until pw_stream_connect has returned.
            uint8_t buffer[1024];
            spa_pod_builder builder{};
            spa_pod_builder_init(&builder, buffer, sizeof buffer);
            spa_audio_info_raw info{};
            info.format = SPA_AUDIO_FORMAT_F32;
            info.rate = rateOf(options);
            info.channels = 1;
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
            const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
            int flags = PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS;
            if (options.startPaused) flags |= PW_STREAM_FLAG_INACTIVE;
            // The move on the next line leaves s empty, so the pointer is saved first. Ownership
            // passes before the connect so that a failed stream is cleaned up with the others.
            NativeStream* raw = s.get();
            streams.push_back(std::move(s));
            if (pw_stream_connect(raw->stream, PW_DIRECTION_INPUT, PW_ID_ANY, static_cast<pw_stream_flags>(flags),
                                  params, 1) < 0)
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
            pw_loop_add_io(l, STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false, &NativeClient::onStdin, this);

        pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, "capture_client", nullptr);
        context = pw_context_new(l, withClientProps(props), 0); // takes props
        if (context) core = pw_context_connect(context, nullptr, 0);
        // Covers a failed context as well, since core then keeps its null.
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
            // The loop is not entered, but the teardown below still runs for whatever was created.
            exitCode = 1;
        } else {
            pw_main_loop_run(loop);
        }

        for (auto& s : streams) {
            // Unhooked before the destroy, so that the state changes of teardown do not reach
            // onStreamState.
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

} // namespace

// The temporary lives until run() has returned, which keeps the this pointer given to the
// callbacks valid. It refers to options without copying them.
int runNativeClient(const Options& options) { return NativeClient(options).run(); }

} // namespace capture_client
