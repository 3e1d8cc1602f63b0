// The capture client on the PulseAudio API (to pipewire-pulse, or to a PulseAudio daemon), on a
// single-threaded pa_mainloop.

#include "capture_client.hpp"

#include <pulse/pulseaudio.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace capture_client {

namespace {

// Records from a device over the PulseAudio protocol, counts the bytes and obeys commands from
// standard input, all in callbacks of one mainloop. connect() makes the context, its ready state
// opens the streams, and their ready states lead to the "ready" line. Pause, resume and burst
// share one path: cork() sends an operation to each capture stream, and the last success callback
// prints the reply. A probe runs beside this on a context and stream of its own. With a single
// thread the counters need no locking, and a callback cannot run in the middle of a method that
// has not returned to the loop.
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
    // Cork operations sent but not yet confirmed, summed over the capture streams.
    int pendingCorks = 0;
    // Line to print when pendingCorks reaches zero; null while a burst is resuming or pausing, as
    // that has its own line.
    const char* corkAck = nullptr;
    std::optional<unsigned long long> burstFrom; // bytes when the running burst began
    // True from the moment a burst sends its pause until that pause is confirmed; it tells
    // onCorked which reply is due.
    bool burstEnding = false;
    CommandReader commands;
    pa_io_event* stdinEvent = nullptr;

    explicit PulseClient(const Options& o) : options(o) {}

    // The code given here comes back out of pa_mainloop_run in run() and becomes the exit status;
    // the first call wins.
    void quit(int code) {
        if (quitting) return;
        quitting = true;
        pa_mainloop_quit(loop, code);
    }

    // Reads the error from the main context, so that context must exist. Probes report through
    // probeFailed() for the same reason.
    void fail(const char* what) {
        if (quitting) return; // one failure tends to bring others: report the first
        std::fprintf(stderr, "capture_client: %s: %s\n", what, pa_strerror(pa_context_errno(context)));
        quit(1);
    }

    // Sends one operation per stream: with three streams pendingCorks rises to 3, and the third
    // onCorked brings it back to 0 and prints.
    void cork(bool paused) {
        if (readyStreams < options.streams) {
            std::fprintf(stderr, "capture_client: not ready yet, %s ignored\n", paused ? "pause" : "resume");
            return;
        }
        corkAck = paused ? "paused" : "resumed";
        for (pa_stream* s : streams) {
            pa_operation* op = pa_stream_cork(s, paused ? 1 : 0, &PulseClient::onCorked, this);
            if (!op) {
                fail("cork");
                return;
            }
            // Counting after the request is early enough, because onCorked can run only once
            // control is back in the loop.
            ++pendingCorks;
            // This drops just the caller's reference; the operation carries on and still calls
            // back.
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
            // Audio that arrived while the pause was under way is part of the count. Clearing
            // burstFrom afterwards lets the next burst start.
            sayBurst(c->bytes - *c->burstFrom);
            c->burstFrom.reset();
        } else if (c->corkAck) {
            say(c->corkAck);
        }
    }

    void burst() {
        if (burstFrom) return;
        cork(false);
        // cork() has just set "resumed"; clearing it before any callback can run keeps that line
        // from being printed for a burst.
        corkAck = nullptr;
        burstFrom = bytes;
    }

    // Connect acts only while there is no context, so a second one is ignored. A probe starts at
    // once only if none is pending; otherwise the raised count makes onProbeDone start it.
    static void onStdin(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
        auto* c = static_cast<PulseClient*>(self);
        c->commands.readAvailable([c](Command command) {
            if (command == Command::Quit)
                c->quit(0);
            else if (command == Command::Pause)
                c->cork(true);
            else if (command == Command::Resume)
                c->cork(false);
            else if (command == Command::Audio)
                sayAudio(c->bytes);
            else if (command == Command::Connect && !c->context)
                c->connect();
            else if (command == Command::Burst)
                c->burst();
            else if (command == Command::Probe && ++c->probesAsked == 1)
                c->probe();
        });
    }

    // A probe: a connection of its own, recording for 100 ms. Probes asked
    // for meanwhile follow at once, one after another.
    int probesAsked = 0;
    // Set while a probe is running and null again after it, which run() relies on when it cleans
    // up.
    pa_context* probeContext = nullptr;
    pa_stream* probeStream = nullptr;
    unsigned long long probeBytes = 0;

    // Starts a chain of callbacks: onProbeContext opens the stream, onProbeStream starts the timer
    // and onProbeDone closes both and prints. A failure on the way ends the whole client with
    // status 1.
    void probe() {
        probeBytes = 0;
        probeContext = newContext();
        if (!probeContext) return;
        pa_context_set_state_callback(probeContext, &PulseClient::onProbeContext, this);
        if (pa_context_connect(probeContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) probeFailed();
    }

    static void onProbeContext(pa_context* ctx, void* self) {
        auto* c = static_cast<PulseClient*>(self);
        if (pa_context_get_state(ctx) == PA_CONTEXT_FAILED) c->probeFailed();
        if (pa_context_get_state(ctx) != PA_CONTEXT_READY) return;
        pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rateOf(c->options), 1};
        pa_buffer_attr attr{static_cast<uint32_t>(-1), 0, 0, 0, 0};
        // Asks for pieces of 10 ms: at 48000 Hz in mono float that is 480 samples of 4 bytes, so
        // 1920 bytes.
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &format));
        c->probeStream = pa_stream_new(ctx, "probe", &format, nullptr);
        pa_stream_set_read_callback(c->probeStream, &PulseClient::onProbeRead, c);
        pa_stream_set_state_callback(c->probeStream, &PulseClient::onProbeStream, c);
        if (pa_stream_connect_record(c->probeStream, c->options.device.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            c->probeFailed();
    }

    void probeFailed() {
        std::fprintf(stderr, "capture_client: probe: %s\n", pa_strerror(pa_context_errno(probeContext)));
        quit(1);
    }

    static void onProbeRead(pa_stream* s, size_t, void* self) {
        auto* c = static_cast<PulseClient*>(self);
        const void* data;
        size_t bytes;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            c->probeBytes += bytes;
            // peek returns the same piece until it is dropped, so the drop is what moves the loop
            // forward.
            pa_stream_drop(s);
        }
    }

    static void onProbeStream(pa_stream* s, void* self) {
        auto* c = static_cast<PulseClient*>(self);
        if (pa_stream_get_state(s) == PA_STREAM_FAILED) c->probeFailed();
        if (pa_stream_get_state(s) != PA_STREAM_READY) return;
        // The 100 ms start when the stream is ready, not when the probe was asked for, so
        // connection time does not shorten the recording.
        pa_context_rttime_new(c->probeContext, pa_rtclock_now() + 100 * PA_USEC_PER_MSEC, &PulseClient::onProbeDone, c);
    }

    static void onProbeDone(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self) {
        auto* c = static_cast<PulseClient*>(self);
        api->time_free(event);
        // The callbacks are cleared first so that disconnecting cannot call back into a probe
        // being taken apart.
        pa_stream_set_state_callback(c->probeStream, nullptr, nullptr);
        pa_stream_set_read_callback(c->probeStream, nullptr, nullptr);
        pa_stream_disconnect(c->probeStream);
        pa_stream_unref(c->probeStream);
        pa_context_set_state_callback(c->probeContext, nullptr, nullptr);
        pa_context_disconnect(c->probeContext);
        pa_context_unref(c->probeContext);
        // Both pointers are cleared because run() would otherwise release the same objects again,
        // and the next probe sets them afresh.
        c->probeStream = nullptr;
        c->probeContext = nullptr;
        std::printf("probed %llu\n", c->probeBytes);
        std::fflush(stdout);
        // Three probes asked for in a row take the count from 3 to 2 to 1 to 0, with a new probe
        // started at 2 and at 1.
        if (--c->probesAsked > 0) c->probe();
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
            // pendingCorks must be zero so that the resume has been confirmed on all streams
            // before the pause is sent; otherwise the two sets of confirmations would mix in one
            // counter. Audio that comes earlier is counted but does not trigger the pause.
            if (c->burstFrom && !c->burstEnding && c->bytes > *c->burstFrom && c->pendingCorks == 0) {
                c->cork(true);
                c->corkAck = nullptr;
                // Set after cork() but before control returns to the loop, so it is in place when
                // the confirmations arrive.
                c->burstEnding = true;
            }
        }
    }

    // Zero bytes are 0.0 in float32, hence silence. With no free callback given, the library
    // copies the data, so the vector may go at the end of the call.
    static void onWrite(pa_stream* s, size_t length, void*) {
        std::vector<char> silence(length, 0);
        pa_stream_write(s, silence.data(), length, nullptr, 0, PA_SEEK_RELATIVE);
    }

    // The caller owns the returned list and must free it.
    pa_proplist* streamProps() const {
        pa_proplist* props = pa_proplist_new();
        for (const auto& [key, value] : options.streamProps) pa_proplist_sets(props, key.c_str(), value.c_str());
        return props;
    }

    static void onStreamState(pa_stream* s, void* self) {
        auto* c = static_cast<PulseClient*>(self);
        switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            // The playback stream has no state callback and is not counted, so "ready" speaks for
            // the capture streams alone.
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

    // Runs from onContextState once the context is ready. On false, streams already made stay in
    // the members for run() to release.
    bool openStreams() {
        pa_sample_spec sampleSpec{};
        sampleSpec.format = PA_SAMPLE_FLOAT32LE;
        sampleSpec.rate = rateOf(options);
        sampleSpec.channels = 1;
        pa_channel_map map;
        pa_channel_map_init_mono(&map);

        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        // For a level meter one float is one piece, so each value is delivered as it comes;
        // --fragment-ms has no effect then. The all-ones value leaves the choice to the server.
        attr.fragsize = options.peak ? sizeof(float) : static_cast<uint32_t>(-1);
        // For example, --fragment-ms 20 at 48000 Hz is 960 samples of 4 bytes, so 3840 bytes.
        if (options.fragmentMs && !options.peak)
            attr.fragsize =
                static_cast<uint32_t>(pa_usec_to_bytes(*options.fragmentMs * PA_USEC_PER_MSEC, &sampleSpec));
        int flags = PA_STREAM_ADJUST_LATENCY;
        if (options.peak) flags |= PA_STREAM_PEAK_DETECT;
        if (options.startPaused) flags |= PA_STREAM_START_CORKED;

        for (int i = 0; i < options.streams; ++i) {
            std::string title = options.peak ? "level meter" : "capture";
            if (options.streams > 1) title += " " + std::to_string(i + 1);
            pa_proplist* props = streamProps();
            pa_stream* s = pa_stream_new_with_proplist(context, title.c_str(), &sampleSpec, &map, props);
            // The stream has its own copy of the properties by now.
            pa_proplist_free(props);
            if (!s) return false;
            // Stored before the connect so that a stream whose connect fails is still released by
            // run().
            streams.push_back(s);
            pa_stream_set_state_callback(s, &PulseClient::onStreamState, this);
            pa_stream_set_read_callback(s, &PulseClient::onRead, this);
            if (pa_stream_connect_record(s, options.device.c_str(), &attr, static_cast<pa_stream_flags_t>(flags)) < 0)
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
            // A context that ends while the client is quitting is expected and must not turn into
            // status 1.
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
            stdinEvent =
                api->io_new(api, STDIN_FILENO, static_cast<pa_io_event_flags_t>(PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP),
                            &PulseClient::onStdin, this);

        // Stays 1 if connect() fails and the loop is not entered; otherwise pa_mainloop_run
        // overwrites it with the code from quit(). With --connect-on-command the loop starts
        // without a context and waits for the command.
        int code = 1;
        if (options.connectOnCommand || connect()) pa_mainloop_run(loop, &code);

        // Set before the teardown so that states reached while disconnecting are not reported as
        // failures.
        quitting = true;
        if (stdinEvent) api->io_free(stdinEvent);
        for (pa_stream* s : streams) {
            pa_stream_set_state_callback(s, nullptr, nullptr);
            pa_stream_set_read_callback(s, nullptr, nullptr);
            // Only a stream that is ready can be disconnected; one still being set up or already
            // failed is just released.
            if (pa_stream_get_state(s) == PA_STREAM_READY) pa_stream_disconnect(s);
            pa_stream_unref(s);
        }
        if (player) {
            pa_stream_set_write_callback(player, nullptr, nullptr);
            if (pa_stream_get_state(player) == PA_STREAM_READY) pa_stream_disconnect(player);
            pa_stream_unref(player);
        }
        // A probe may still be running when the client quits, so its objects are released here.
        if (probeStream) pa_stream_unref(probeStream);
        if (probeContext) {
            pa_context_set_state_callback(probeContext, nullptr, nullptr);
            pa_context_disconnect(probeContext);
            pa_context_unref(probeContext);
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        // The signal events belong to the loop's API, so they go before the loop is freed.
        pa_signal_done();
        pa_mainloop_free(loop);
        return code;
    }

    // The context takes the process's facts (its binary among them) when it is made.
    bool connect() {
        context = newContext();
        if (!context) return false;
        pa_context_set_state_callback(context, &PulseClient::onContextState, this);
        // Connects to the default server and does not start a daemon if none is running.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            fail("cannot connect");
            return false;
        }
        return true;
    }

    // Used for the main connection and for probes, so both present the same client properties. On
    // failure it reports, calls quit(1) and returns null, and callers need only stop.
    pa_context* newContext() {
        pa_proplist* props = pa_proplist_new();
        for (const auto& [key, value] : clientProps(options)) {
            // pa_proplist_sets refuses invalid UTF-8; the raw form (with its terminating NUL,
            // as the string form stores it) carries any bytes, as a hostile client could send.
            pa_proplist_set(props, key.c_str(), value.c_str(), value.size() + 1);
        }
        // The default name is added last and only if neither --name nor --prop has supplied one.
        if (!pa_proplist_contains(props, PA_PROP_APPLICATION_NAME))
            pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "capture_client");
        pa_context* made = pa_context_new_with_proplist(api, nullptr, props);
        pa_proplist_free(props);
        if (!made) {
            std::fprintf(stderr, "capture_client: cannot create a pulse context\n");
            quit(1);
        }
        return made;
    }
};

} // namespace

// The object outlives the callbacks that point to it, since run() frees the loop before it
// returns; the options are held by reference.
int runPulseClient(const Options& options) { return PulseClient(options).run(); }

} // namespace capture_client
