#pragma once

// One connection to the PipeWire server, kept for the process's life, with the
// capture-stream nodes and the clients it sees kept current by the server's
// events. Single-threaded: events are handled on the caller's thread, between
// polls through the main queue.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <unordered_map>

#include <pipewire/pipewire.h>

#include "pipewire_props.hpp"

namespace tarnlow::os {

struct NodeEntry {
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    NodeFacts facts;
    bool running = false; // the node's state is "running"
};

struct ClientEntry {
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    ClientFacts facts;
    // Whether the client's process runs the server's own executable, once known.
    std::optional<bool> serverProcess;
};

class PipeWireConnection {
public:
    PipeWireConnection() = default;
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    // Connects when not connected, then waits (at most timeout) until the view
    // below is the server's state now. False when the server cannot be reached,
    // is lost, or does not answer in time; the next call connects afresh.
    bool refresh(std::chrono::milliseconds timeout);

    // Capture-stream nodes and all clients, by global id.
    const std::unordered_map<std::uint32_t, std::unique_ptr<NodeEntry>>& nodes() const { return nodes_; }
    const std::unordered_map<std::uint32_t, std::unique_ptr<ClientEntry>>& clients() const { return clients_; }
    // The server's own pid, read off the socket.
    std::optional<pid_t> serverPid() const { return serverPid_; }

    // Handles whatever the server has sent, without waiting.
    void dispatchPending();

private:
    bool connect();
    void disconnect();
    bool roundtrip(std::chrono::steady_clock::time_point deadline);
    // Binds the global id and listens to its events; its entry is kept by id.
    template <typename Entry, typename Facts, typename Events>
    void bind(std::unordered_map<std::uint32_t, std::unique_ptr<Entry>>& entries, std::uint32_t id, const char* type,
              std::uint32_t version, Facts facts, const Events& events);

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                         std::uint32_t version, const spa_dict* props);
    static void onGlobalRemove(void* data, std::uint32_t id);
    static void onDone(void* data, std::uint32_t id, int seq);
    static void onError(void* data, std::uint32_t id, int seq, int res, const char* message);
    static void onNodeInfo(void* data, const pw_node_info* info);
    static void onClientInfo(void* data, const pw_client_info* info);

    pw_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    std::optional<pid_t> serverPid_;
    bool broken_ = false;
    int pendingSeq_ = -1;
    bool synced_ = false;
    unsigned bindsSinceSync_ = 0;
    std::unordered_map<std::uint32_t, std::unique_ptr<NodeEntry>> nodes_;
    std::unordered_map<std::uint32_t, std::unique_ptr<ClientEntry>> clients_;
};

} // namespace tarnlow::os
