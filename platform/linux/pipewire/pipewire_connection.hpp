#pragma once

// One connection to the PipeWire server, kept for the process's life, with the
// graph (nodes, links, clients) kept current by the server's events.
// Single-threaded: events are handled on the caller's thread, between polls
// through the main loop. The library's side is the runtime's, the objects are
// the registry's, what this client may see is the view's: the connection
// connects, makes round trips and knows whether the server still answers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include <pipewire/pipewire.h>

#include "generation.hpp"
#include "pipewire_graph.hpp"
#include "pipewire_registry.hpp"
#include "pipewire_runtime.hpp"
#include "pipewire_view.hpp"
#include "server_socket.hpp"

namespace tarnlow::os {

class PipeWireConnection final : private PipeWireRegistry::Owner {
public:
    // changes: bumped whenever the graph does.
    explicit PipeWireConnection(Generation& changes) : changes_(changes) {}
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    // Connects when not connected, then waits (at most timeout) until the graph
    // is the server's state now. False when the server cannot be reached, is
    // lost, or does not answer in time; the next call connects afresh.
    bool refresh(std::chrono::milliseconds timeout);

    const PwGraph& graph() const { return registry_.graph(); }

    // The daemon's pid, found by the socket it holds; nothing when unknown.
    std::optional<pid_t> daemonPid();
    // Whether the server sees this process under its own pid: otherwise the
    // pids it reports belong to another pid namespace and mean nothing here.
    bool samePidNamespace();
    // Whether the server lies outside this pid namespace (this process runs
    // in a sandbox), and the socket file this connection came through.
    bool serverOutside() const { return core_ && socket_.outsidePidNamespace(); }
    std::optional<SocketFile> serverFile() { return socket_.serverFile(); }

    // Handles whatever the server has sent, without waiting.
    void dispatchPending() { runtime_.dispatchPending(); }

    // Called whenever the graph changes in a way that may change who captures.
    void setChangeHandler(std::function<void()> handler) { changeHandler_ = std::move(handler); }
    // Called as a client is announced, as its properties are told while it is
    // connected, and as it goes, with the client as the graph now has it:
    // what can be checked only then is. Lost: the connection is gone, and
    // every client with it (the client passed is none).
    enum class ClientNews { Appeared, Changed, Gone, Lost };
    void setClientHandler(std::function<void(ClientNews, const PwClient&)> handler) {
        clientHandler_ = std::move(handler);
    }

    // The graph counts what ran since the last picture (pipewire_evidence.hpp).
    // Called once a picture has been taken: takes the graph to the server's
    // state now. True when that changed it.
    bool forgetWhatEnded();

private:
    using Clock = std::chrono::steady_clock;

    bool connect();
    void disconnect();
    bool roundTrip(Clock::time_point deadline);
    bool readGraph(Clock::time_point deadline);
    bool stillAnswering(Clock::time_point now);
    void loseView() {
        view_.restrict();
        broken_ = true; // the next read starts over, on a connection of its own
        graphChanged(true);
    }

    // PipeWireRegistry::Owner
    void graphChanged(bool captureMayChange) override;
    void objectGone() override { view_.objectGone(); }
    void ownObjectGone() override { loseView(); }
    void clientAppeared(std::uint32_t id) override { tellClient(ClientNews::Appeared, id); }
    void clientChanged(std::uint32_t id) override { tellClient(ClientNews::Changed, id); }
    void clientGone(std::uint32_t id) override { tellClient(ClientNews::Gone, id); }
    void tellClient(ClientNews news, std::uint32_t id) {
        auto found = graph().clients.find(id);
        if (clientHandler_ && found != graph().clients.end()) clientHandler_(news, found->second);
    }
    void permissionsTold(std::uint32_t index, std::uint32_t count, const pw_permission* permissions) override;

    static void onDone(void* data, std::uint32_t id, int seq);
    static void onError(void* data, std::uint32_t id, int seq, int res, const char* message);
    static const pw_core_events kCoreEvents;

    PipeWireRuntime runtime_;
    PipeWireRegistry registry_{*this};
    PipeWireView view_;
    ServerSocket socket_;
    pw_core* core_ = nullptr;
    spa_hook coreListener_{};
    std::optional<bool> samePidNamespace_;
    bool broken_ = false;
    std::string lostBecause_; // the core error the connection was lost by
    int pendingSeq_ = -1;
    bool synced_ = false;
    bool dirty_ = true;         // the graph changed since the last round trip
    bool servedByLoop_ = false; // the main loop handles what comes between reads
    Generation& changes_;
    int livenessSeq_ = -1; // a question asked only to hear the server, unanswered
    Clock::time_point askedAt_;
    unsigned quietReads_ = 0;
    std::function<void()> changeHandler_;
    std::function<void(ClientNews, const PwClient&)> clientHandler_;
};

} // namespace tarnlow::os
