#include "pipewire_cameras.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

namespace tarnlow::os {

bool isCameraNode(const PwNode& node) { return node.camera; }

std::vector<CameraReader> cameraReaders(const PwGraph& graph) {
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> feeders; // input node -> output nodes
    for (const auto& [id, link] : graph.links)
        if (link.negotiated && link.output != link.input) feeders[link.input].push_back(link.output);
    // The cameras whose video reaches each node, through whatever hands it on,
    // followed until nothing changes (relays may chain).
    std::map<std::uint32_t, std::set<std::uint32_t>> reached;
    for (const auto& [id, node] : graph.nodes)
        if (isCameraNode(node)) reached[id].insert(id);
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto& [input, outputs] : feeders) {
            for (const auto output : outputs) {
                const auto from = reached.find(output);
                if (from == reached.end()) continue;
                auto& to = reached[input];
                const auto before = to.size();
                to.insert(from->second.begin(), from->second.end());
                changed |= to.size() != before;
            }
        }
    }
    std::vector<CameraReader> readers;
    for (const auto& [input, outputs] : feeders) {
        const auto node = graph.nodes.find(input);
        if (node == graph.nodes.end() || !node->second.running) continue;
        std::set<std::uint32_t> cameras;
        for (const auto output : outputs)
            if (const auto from = reached.find(output); from != reached.end())
                cameras.insert(from->second.begin(), from->second.end());
        if (cameras.empty()) continue;
        readers.push_back({input, node->second.clientId, {cameras.begin(), cameras.end()}});
    }
    std::sort(readers.begin(), readers.end(), [](const auto& a, const auto& b) { return a.node < b.node; });
    return readers;
}

} // namespace tarnlow::os
