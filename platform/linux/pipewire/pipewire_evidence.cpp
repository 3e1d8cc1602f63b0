/*
 * Stops, lost negotiations and removals are only written down here, as ids, while the caller's
 * graph goes on showing the earlier state. forgetWhatEnded later applies those notes to the graph
 * and empties them. Because the notes hold bare ids, idReused has to run before a new object is
 * stored under a departed id, or the next forgetWhatEnded would erase the newcomer.
 */
#include "pipewire_evidence.hpp"

#include <algorithm>

namespace tarnlow::os {

bool PwEvidence::nodeState(PwNode& node, std::uint32_t id, bool running) {
    const bool wasStopped = std::find(stoppedNodes_.begin(), stoppedNodes_.end(), id) != stoppedNodes_.end();
    if (running) {
        // Drops the pending stop, or forgetWhatEnded would mark a running node stopped. Start,
        // stop, start returns true, true, false: running stayed true throughout.
        if (wasStopped) std::erase(stoppedNodes_, id);
        const bool started = !node.running;
        node.running = true;
        return started;
    }
    if (!node.running || wasStopped) return false;
    // It ran since the last picture: it counts in the next one.
    stoppedNodes_.push_back(id);
    return true;
}

bool PwEvidence::linkState(PwLink& link, std::uint32_t id, bool negotiated) {
    const bool wasUnlinked = std::find(unlinked_.begin(), unlinked_.end(), id) != unlinked_.end();
    if (negotiated) {
        if (wasUnlinked) std::erase(unlinked_, id);
        link.negotiated = true;
        return false;
    }
    if (!link.negotiated || wasUnlinked) return false;
    // It carried buffers since the last picture: it counts in the next one.
    unlinked_.push_back(id);
    return true;
}

bool PwEvidence::departed(PwGraph& graph, std::uint32_t id) {
    if (auto client = graph.clients.find(id); client != graph.clients.end()) client->second.gone = true;
    // The insert runs only for an id found in the graph, so unknown ids are never noted; a repeat
    // makes it return false.
    return graph.nodes.count(id) + graph.links.count(id) + graph.clients.count(id) > 0 && departed_.insert(id).second;
}

void PwEvidence::idReused(PwGraph& graph, std::uint32_t id) {
    if (!departed_.erase(id)) return;
    // The first gets 0x80000000, the next 0x80000001; clear() does not restart the count.
    const std::uint32_t apart = kFirstApartId + apartIds_++;
    if (auto node = graph.nodes.extract(id)) {
        node.key() = apart;
        graph.nodes.insert(std::move(node));
        for (auto& [linkId, link] : graph.links) {
            if (link.output == id) link.output = apart;
            if (link.input == id) link.input = apart;
        }
        // A pending stop must follow the old node, or it would later stop a new node holding this
        // id.
        std::replace(stoppedNodes_.begin(), stoppedNodes_.end(), id, apart);
    } else if (auto link = graph.links.extract(id)) {
        link.key() = apart;
        graph.links.insert(std::move(link));
        std::replace(unlinked_.begin(), unlinked_.end(), id, apart);
    } else if (auto client = graph.clients.extract(id)) {
        client.key() = apart;
        graph.clients.insert(std::move(client));
        for (auto& [nodeId, node] : graph.nodes)
            if (node.clientId == id) node.clientId = apart;
    }
    // Noted again under its new id, so the next forgetWhatEnded still erases it.
    departed_.insert(apart);
}

bool PwEvidence::forgetWhatEnded(PwGraph& graph) {
    if (stoppedNodes_.empty() && unlinked_.empty() && departed_.empty()) return false;
    for (auto id : stoppedNodes_)
        if (auto node = graph.nodes.find(id); node != graph.nodes.end()) node->second.running = false;
    for (auto id : unlinked_)
        if (auto link = graph.links.find(id); link != graph.links.end()) link->second.negotiated = false;
    // The kind of object is not recorded; erasing an absent key does nothing.
    for (auto id : departed_) {
        graph.nodes.erase(id);
        graph.links.erase(id);
        graph.clients.erase(id);
    }
    clear();
    return true;
}

void PwEvidence::clear() {
    stoppedNodes_.clear();
    unlinked_.clear();
    departed_.clear();
}

} // namespace tarnlow::os
