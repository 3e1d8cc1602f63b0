#pragma once

// One connection to the PipeWire server, kept for the process's life, with the
// graph (nodes, links, clients) kept current by the server's events.
// Single-threaded: events are handled on the caller's thread, between polls
// through the main loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <pipewire/pipewire.h>

#include "event_loop.hpp"
#include "pipewire_graph.hpp"

namespace tarnlow::os {

// Whether a core error means the connection is gone: the socket failed or
// the server could not follow what was said. Other errors concern one object.
bool connectionLost(int res);

class PipeWireConnection {
public:
    PipeWireConnection() = default;
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    // Connects when not connected, then waits (at most timeout) until the graph
    // is the server's state now. False when the server cannot be reached, is
    // lost, or does not answer in time; the next call connects afresh.
    bool refresh(std::chrono::milliseconds timeout);

    const PwGraph& graph() const { return graph_; }
    // Changes whenever the graph does.
    std::uint64_t generation() const { return generation_; }

    // The daemon's pid, found by the socket it holds; nothing when unknown.
    std::optional<pid_t> daemonPid();
    // Whether the server sees this process under its own pid: otherwise the
    // pids it reports belong to another pid namespace and mean nothing here.
    bool samePidNamespace();

    // Handles whatever the server has sent, without waiting.
    void dispatchPending();
    // The same, called by the main loop when the connection is readable.
    void dispatchQueued();

    // Called whenever the graph changes in a way that may change who captures.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

    // The graph counts what ran since the last picture: a node that ran stays
    // running in it, a link that carried buffers stays negotiated, and an
    // object removed stays, until the picture has been taken. Each event is
    // kept as it comes, so a start and a stop read at once both count. Then
    // this takes the graph to the server's state; true when that changed it.
    bool pictureTaken();

    // A bound object, with the listener that keeps its part of the graph current.
    struct Bound {
        PipeWireConnection* connection = nullptr;
        std::uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        bool described = false; // a node's properties have been taken
    };

private:
    bool connect();
    void disconnect();
    bool roundtrip(std::chrono::steady_clock::time_point deadline);
    bool readGraph(std::chrono::steady_clock::time_point deadline);
    bool stillAnswering(std::chrono::steady_clock::time_point now);
    void bind(std::uint32_t id, const char* type, std::uint32_t version, const void* events);
    void forget(std::uint32_t id);
    std::uint32_t ownClientId() const;
    void askPermissions(std::chrono::steady_clock::time_point now);
    bool seesEverything() const;
    void viewRestricted() {
        restricted_ = true;
        broken_ = true; // the next read starts over, on a connection of its own
        changed();
    }
    void keepApart(std::uint32_t id);
    void dropEvidence();
    void changed() {
        touched();
        if (changed_) changed_();
    }
    void touched() {
        dirty_ = true;
        ++generation_;
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                         std::uint32_t version, const spa_dict* props);
    static void onGlobalRemove(void* data, std::uint32_t id);
    static void onDone(void* data, std::uint32_t id, int seq);
    static void onError(void* data, std::uint32_t id, int seq, int res, const char* message);
    static void onNodeInfo(void* data, const pw_node_info* info);
    static void onNodeParam(void* data, int seq, std::uint32_t id, std::uint32_t index, std::uint32_t next,
                            const spa_pod* param);
    static void onLinkInfo(void* data, const pw_link_info* info);
    static void onClientInfo(void* data, const pw_client_info* info);
    static void onClientPermissions(void* data, std::uint32_t index, std::uint32_t count,
                                    const pw_permission* permissions);

    pw_loop* loop_ = nullptr;
    EventLoop::Handle loopEvents_; // the main loop's watch on the loop
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    int socket_ = -1;                     // the connection's descriptor
    std::optional<pid_t> credentialsPid_; // the socket's peer credentials
    std::optional<pid_t> daemon_;
    std::optional<bool> samePidNamespace_;
    bool broken_ = false;
    std::string lostBecause_; // the core error the connection was lost by
    int pendingSeq_ = -1;
    bool synced_ = false;
    unsigned requestsSinceSync_ = 0; // binds and subscriptions whose answers are still to come
    bool dirty_ = true;              // the graph changed since the last round trip
    bool servedByLoop_ = false;      // the main loop handles what comes between reads
    std::uint64_t generation_ = 0;
    int livenessSeq_ = -1; // a question asked only to hear the server, unanswered
    std::chrono::steady_clock::time_point askedAt_;
    unsigned quietReads_ = 0;
    // What this client may see. Any client the server does not restrict may
    // take read permission away from this one, and the server then tells of
    // the hidden objects exactly as of removed ones; a restricted default
    // over explicit grants hides objects still to come without a word. So
    // the tool asks for its own permissions at every read and every poll.
    std::optional<std::chrono::steady_clock::time_point> permissionsAskedAt_; // unanswered since
    bool viewConfirmed_ = false;                   // an answer showed everything readable, and no object went since
    bool restricted_ = false;                      // this connection's view is not all of the graph
    std::unordered_set<std::uint32_t> removed_;    // objects gone since the last read
    std::unordered_set<std::uint32_t> reappeared_; // of those, the ids announced again
    PwGraph graph_;
    // Evidence kept until the next picture: nodes shown running that have
    // stopped, links shown negotiated that no longer are, objects removed.
    std::vector<std::uint32_t> stoppedNodes_, unlinked_;
    std::unordered_set<std::uint32_t> departed_;
    std::uint32_t apartId_ = 0; // ids given to removed objects whose id came back
    std::unordered_map<std::uint32_t, std::unique_ptr<Bound>> bound_;
    std::function<void()> changed_;
};

} // namespace tarnlow::os
