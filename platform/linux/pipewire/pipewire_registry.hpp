#pragma once

// The server's objects this tool keeps: nodes, links and clients, each bound
// as it is announced so that its events keep its part of the graph current,
// and forgotten as it goes (kept as evidence until the next picture). One
// event table per type, as PipeWire's own tools have.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <pipewire/pipewire.h>

#include "pipewire_evidence.hpp"
#include "pipewire_graph.hpp"

namespace tarnlow::os {

class PipeWireRegistry {
public:
    // What the registry tells the connection it serves.
    class Owner {
    public:
        // The graph changed; captureMayChange: in a way that may change who
        // captures.
        virtual void graphChanged(bool captureMayChange) = 0;
        // An object went, removed or hidden from this client.
        virtual void objectGone() = 0;
        // The core or this client's own object went: they do not go while
        // connected, so they were hidden, and nothing else can be asked.
        virtual void ownObjectGone() = 0;
        // A client was announced (its id in the graph), its properties were
        // told, as it appeared or changed, or it went (kept in the graph, gone).
        virtual void clientAppeared(std::uint32_t id) = 0;
        virtual void clientChanged(std::uint32_t id) = 0;
        virtual void clientGone(std::uint32_t id) = 0;
        // The server told this client's own permissions.
        virtual void permissionsTold(std::uint32_t index, std::uint32_t count, const pw_permission* permissions) = 0;

    protected:
        ~Owner() = default;
    };

    explicit PipeWireRegistry(Owner& owner) : owner_(owner) {}
    ~PipeWireRegistry() { detach(); }
    PipeWireRegistry(const PipeWireRegistry&) = delete;
    PipeWireRegistry& operator=(const PipeWireRegistry&) = delete;

    // Listens to core's registry. False when the server gives none.
    bool attach(pw_core* core);
    // Stops listening, and forgets every object.
    void detach();

    const PwGraph& graph() const { return graph_; }
    PwGraph& graph() { return graph_; }
    PwEvidence& evidence() { return evidence_; }

    // This client's own id, and its bound object (null until announced).
    std::uint32_t ownClientId() const;
    pw_client* ownClient() const;

    // A round trip begins: what was asked before it is answered by its end.
    void roundTripBegins() { unanswered_ = 0; }
    // Binds and subscriptions asked since, whose answers are still to come.
    unsigned unanswered() const { return unanswered_; }
    // Whether objects gone since the last read were announced again.
    bool goneCameBack() const { return !reappeared_.empty(); }
    // A read is done: what went and came back before it is of no more use.
    void readDone();

    // A bound object, with the listener that keeps its part of the graph current.
    struct Bound {
        PipeWireRegistry* registry = nullptr;
        std::uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        bool described = false; // a node's properties have been taken
    };

private:
    void bind(std::uint32_t id, const char* type, std::uint32_t version, const void* events);
    void forget(std::uint32_t id);

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                         std::uint32_t version, const spa_dict* props);
    static void onGlobalRemove(void* data, std::uint32_t id);
    static void onNodeInfo(void* data, const pw_node_info* info);
    static void onNodeParam(void* data, int seq, std::uint32_t id, std::uint32_t index, std::uint32_t next,
                            const spa_pod* param);
    static void onLinkInfo(void* data, const pw_link_info* info);
    static void onClientInfo(void* data, const pw_client_info* info);
    static void onClientPermissions(void* data, std::uint32_t index, std::uint32_t count,
                                    const pw_permission* permissions);

    static const pw_registry_events kRegistryEvents;
    static const pw_node_events kNodeEvents;
    static const pw_link_events kLinkEvents;
    static const pw_client_events kClientEvents;

    Owner& owner_;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook listener_{};
    PwGraph graph_;
    PwEvidence evidence_;
    std::unordered_map<std::uint32_t, std::unique_ptr<Bound>> bound_;
    unsigned unanswered_ = 0;
    std::unordered_set<std::uint32_t> removed_;    // objects gone since the last read
    std::unordered_set<std::uint32_t> reappeared_; // of those, the ids announced again
};

} // namespace tarnlow::os
