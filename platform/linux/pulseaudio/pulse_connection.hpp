#pragma once

// One connection to a PulseAudio server through libpulse (pulse_library.hpp),
// kept for the process's life. Single-threaded: libpulse's own main loop runs on the
// caller's thread, waiting while a read is answered, and between reads on the
// main loop, which watches one descriptor that stands for all of the loop's.
// Entries are converted by pulse_entries, what happens between reads is kept
// by pulse_evidence, and the clients are told to whoever keeps their records
// as they appear, change and go.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "client_events.hpp"
#include "pulse_evidence.hpp"
#include "pulse_mainloop_bridge.hpp"
#include "pulse_picture.hpp"
#include "server_socket.hpp"

struct pa_context;
struct pa_operation;
struct pa_source_output_info;
struct pa_client_info;

namespace tarnlow::os {

struct Libpulse;

class PulseConnection {
public:
    // events: told of each client as it appears, changes and goes.
    explicit PulseConnection(ClientEvents& events) : events_(events) {}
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
    // output is looked at once (pulse_evidence.hpp).
    std::optional<PaSnapshot> snapshot(std::chrono::milliseconds timeout);
    // Whether the last snapshot counted a source output that has been corked
    // or removed since: the next one differs without any new event.
    bool lastSnapshotOutdated() const { return evidence_.lastSnapshotOutdated(); }

    // The daemon's pid: the process holding the other end of this connection,
    // found by the kernel's socket table, whatever it runs. Nothing when it
    // cannot be found in this pid namespace.
    std::optional<pid_t> daemonPid();
    // Whether the server lies outside this pid namespace (this process runs
    // in a sandbox), and the socket file this connection came through.
    bool serverOutside() const { return context_ && socket_.outsidePidNamespace(); }
    std::optional<SocketFile> serverFile() { return socket_.serverFile(); }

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
    void subscribe();
    bool waitFor(const std::function<bool()>& done, Clock::time_point deadline);
    bool readLists(Clock::time_point deadline);
    void request(pa_operation* operation);

    // Takes one entry of a list into the read being answered.
    template <typename Info, void (*Add)(PaSnapshot&, const Libpulse&, const Info&)>
    static void onEntry(pa_context* context, const Info* info, int eol, void* self);
    static void onListedOutput(pa_context* context, const pa_source_output_info* info, int eol, void* self);
    static void onLookedOutput(pa_context* context, const pa_source_output_info* info, int eol, void* self);
    static void onLookedClient(pa_context* context, const pa_client_info* info, int eol, void* self);
    static void onState(pa_context* context, void* self);
    void onEvent(unsigned facility, unsigned type, std::uint32_t index);
    void lookAtOutput(std::uint32_t index, bool added);
    void tellClient(std::uint32_t index, const PaClient& client, bool appeared);

    ClientEvents& events_;
    const Libpulse* pulse_ = nullptr;
    PulseMainloopBridge bridge_;
    pa_context* context_ = nullptr;
    ServerSocket socket_;
    bool broken_ = false;
    bool loopFailed_ = false; // in the last wait
    bool changed_ = false;
    std::function<void()> onChange_;
    PulseEvidence evidence_;

    // The read being answered.
    PaSnapshot reading_;
    std::vector<std::pair<std::uint32_t, PaOutputState>> readingOutputs_;
    int pending_ = 0;
    bool refused_ = false;
};

} // namespace tarnlow::os
