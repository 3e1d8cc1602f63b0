#pragma once

// What ran since the last picture, kept until the next one. The graph shows a
// node that ran as running, a link that carried buffers as negotiated, and an
// object removed as still there, until the picture has been taken: each event
// is kept as it comes, so a start and a stop read at once both count. Pure:
// applied to a PwGraph, without libpipewire.

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "pipewire_graph.hpp"

namespace tarnlow::os {

class PwEvidence {
public:
    // The server tells a node's state. True when who captures may have
    // changed: it started, or it stopped after running (kept as running).
    bool nodeState(PwNode& node, std::uint32_t id, bool running);
    // The server tells a link's state: negotiated (paused or active) or not.
    // True when it stopped carrying buffers (kept as negotiated).
    bool linkState(PwLink& link, std::uint32_t id, bool negotiated);
    // An object was removed, or hidden from this client: kept in the graph
    // (a client marked gone). True when it is news (it was in the graph, and
    // not kept already).
    bool departed(PwGraph& graph, std::uint32_t id);
    // The server gave a removed object's id to a new one: the removed object,
    // still kept, moves to an id of its own, and so do the references to it
    // (the links of a node, the nodes of a client: all removed with it).
    void idReused(PwGraph& graph, std::uint32_t id);

    // After a picture: the graph is taken to the server's state as its events
    // told it (stopped nodes stop, unlinked links unlink, departed objects
    // go). True when there was anything to take out.
    bool forgetWhatEnded(PwGraph& graph);
    // The connection is gone, and the graph with it.
    void clear();

    // Ids given to removed objects kept apart: above every id PipeWire gives
    // (an index into its object map, which stays small).
    static constexpr std::uint32_t kFirstApartId = 0x80000000u;

private:
    std::vector<std::uint32_t> stoppedNodes_, unlinked_;
    std::unordered_set<std::uint32_t> departed_;
    std::uint32_t apartIds_ = 0; // given so far
};

} // namespace tarnlow::os
