#pragma once

// One connection to a PulseAudio server through libpulse (pulse_library.hpp),
// kept for the process's life. Single-threaded: libpulse's own main loop runs on the
// caller's thread, waiting while a read is answered, and between reads on the
// main loop, which watches one descriptor that stands for all of the loop's.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <sys/types.h>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pulse_mainloop_bridge.hpp"
#include "pulse_picture.hpp"

struct pa_context;
struct pa_operation;
struct pa_source_output_info;
struct pa_client_info;

namespace tarnlow::os {

struct Libpulse;

class PulseConnection {
public:
    PulseConnection() = default;
    // The main loop stops watching it.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Connects to the server libpulse finds (PULSE_SERVER, else the runtime
    // directory's socket; never one started for the purpose). False when none
    // answers in time. Nothing to do when connected.
    bool connect(std::chrono::milliseconds timeout);

    // The server's state now, waited for at most timeout. Nothing when the
    // server cannot be reached, does not answer in time, or was lost since
    // the last read; the next read connects afresh.
    //
    // A source output that captured at any time since the last snapshot is
    // in it, uncorked, even if it has been corked or removed since: the
    // server tells of each change to a source output as it happens, and the
    // output is looked at once (see onOutputChange).
    std::optional<PaSnapshot> snapshot(std::chrono::milliseconds timeout);
    // Whether the last snapshot counted a source output that has been corked
    // or removed since: the next one differs without any new event.
    bool countedWhatHasEnded() const { return countedEnded_; }

    // The daemon's pid: the process holding the other end of this connection,
    // found by the kernel's socket table, whatever it runs. Nothing when it
    // cannot be found in this pid namespace.
    std::optional<pid_t> daemonPid();

    // Called between reads, on the main loop, after the server told of a
    // change to capture streams, playback streams or clients.
    void setChangeHandler(std::function<void()> handler) { onChange_ = std::move(handler); }

    // From now on the server's events are handled between reads as they come,
    // on the main loop, so they never pile up in the socket.
    void watchOnMainLoop();

private:
    using Clock = std::chrono::steady_clock;

    bool setUpLoop();
    void disconnect();
    bool waitFor(const std::function<bool()>& done, Clock::time_point deadline);
    void request(pa_operation* operation);

    // Takes one entry of a list into the read being answered.
    template <typename Info, void (*Add)(PaSnapshot&, const Libpulse&, const Info&)>
    static void onEntry(pa_context* context, const Info* info, int eol, void* self);
    static void onListedOutput(pa_context* context, const pa_source_output_info* info, int eol, void* self);
    static void onFetchedOutput(pa_context* context, const pa_source_output_info* info, int eol, void* self);
    void onOutputChange(std::uint32_t index, bool added, bool removed);
    void onEvent(unsigned facility, unsigned type, std::uint32_t index);
    static void onLookedClient(pa_context* context, const pa_client_info* info, int eol, void* self);
    bool leftoverOfEndedProcess(std::uint32_t client) const;
    void countEvidence();
    static void onState(pa_context* context, void* self);

    const Libpulse* pulse_ = nullptr;
    PulseMainloopBridge bridge_;
    pa_context* context_ = nullptr;
    bool broken_ = false;
    bool loopFailed_ = false; // in the last wait
    bool changed_ = false;
    std::function<void()> onChange_;

    int socket_ = -1;
    std::optional<pid_t> credentialsPid_;
    std::optional<pid_t> daemon_;

    // What is known of each source output, from the last list or a look since.
    struct Seen {
        PaSourceOutput output;
        std::uint32_t source = 0;
        bool mute = false;
        std::vector<std::uint32_t> volume;
        std::uint32_t format = 0, channels = 0;
        bool operator==(const Seen& other) const {
            const auto key = [](const Seen& s) {
                const PaSourceOutput& o = s.output;
                return std::tie(o.client, o.ownerModule, o.corked, o.resampleMethod, o.rate, s.source, s.mute, s.volume,
                                s.format, s.channels);
            };
            return key(*this) == key(other);
        }
    };
    static Seen seen(const pa_source_output_info& info);
    std::unordered_map<std::uint32_t, Seen> outputs_;
    // Source outputs that captured since the last snapshot, by index, as last
    // known (nothing: gone before it could be looked at).
    std::unordered_map<std::uint32_t, std::optional<PaSourceOutput>> captured_;
    // Looks at single source outputs not answered yet, in the order asked:
    // the index, and whether it had just appeared.
    std::deque<std::pair<std::uint32_t, bool>> fetches_;
    bool fetchAnswered_ = false;
    bool countedEnded_ = false;

    // The read being answered.
    PaSnapshot reading_;
    std::vector<std::pair<std::uint32_t, Seen>> readingOutputs_;
    std::map<std::uint32_t, PaClient> lastClients_; // of the last snapshot: owners of outputs gone since

    // Clients as looked at when they appeared, kept until a snapshot after
    // they left: the owners of outputs gone before any snapshot showed them.
    // confirmed: at some look, the process it claims was alive, ran the
    // binary it names and held a connection to the daemon. refuted: at some
    // look, it was alive and ran another binary or held no connection.
    struct LookedClient {
        PaClient client;
        bool confirmed = false;
        bool refuted = false;
    };
    std::unordered_map<std::uint32_t, LookedClient> lookedClients_;
    // Clients that left since the last snapshot, with the source outputs
    // removed just before each (the server removes a client's streams, then
    // the client): whose an output gone before it was looked at was.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> leftClients_;
    std::vector<std::uint32_t> removedRun_; // source outputs removed since the last other event
    int pending_ = 0;
    bool refused_ = false;
};

} // namespace tarnlow::os
