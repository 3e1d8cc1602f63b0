#include "pipewire_graph.hpp"

#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tarnlow::os {

namespace {

bool startsWith(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

// Nodes whose output ports carry captured audio: sources, and sinks, whose
// output ports are their monitors.
bool isCaptureSourceClass(const std::string& mediaClass) {
    return startsWith(mediaClass, "Audio/Source") || startsWith(mediaClass, "Audio/Sink") ||
           startsWith(mediaClass, "Audio/Duplex");
}

bool isCaptureStreamClass(const std::string& mediaClass) { return mediaClass == "Stream/Input/Audio"; }

// The two sides of a loopback or filter: what takes audio in, what gives it out.
bool isInputSide(const std::string& mediaClass) {
    return mediaClass == "Stream/Input/Audio" || startsWith(mediaClass, "Audio/Sink");
}
bool isOutputSide(const std::string& mediaClass) {
    return mediaClass == "Stream/Output/Audio" || startsWith(mediaClass, "Audio/Source");
}

// Whose a node is, by the socket its owner connected with.
enum class Side {
    Unowned,     // made inside the server, or left behind by its client
    Daemon,      // a connection the daemon made to itself (its modules)
    FrontEnd,    // the pulse front end's own connections (its modules)
    PulseClient, // a connection the pulse front end made for one of its clients
    Application,
    Unmappable,  // the server does not know the owner's pid
};

class Rules {
public:
    Rules(const PwGraph& graph, const PwServer& server) : graph_(graph), server_(server) {
        for (const auto& [id, link] : graph_.links)
            if (link.negotiated) feeders_[link.input].push_back(link.output);
        findFilters();
        traceThroughFilters();
    }

    std::optional<CapturePicture> picture() const {
        CapturePicture picture;
        picture.server = server_.daemon;
        for (const auto& [id, node] : graph_.nodes) {
            if (!node.running || passesThrough(id, node)) continue;
            if (!isCaptureStreamClass(node.mediaClass) && !receivesCapture(id)) continue;
            StreamOwner owner;
            switch (sideOf(node)) {
            case Side::Unmappable:
                return std::nullopt;
            case Side::Unowned:
            case Side::Daemon:
                owner.kind = StreamOwner::Kind::Server;
                owner.pid = server_.daemon;
                break;
            case Side::FrontEnd:
                owner.kind = StreamOwner::Kind::Server;
                owner.pid = *server_.pulse;
                break;
            case Side::PulseClient: {
                // The pulse front end converts a level meter's audio to peak
                // values itself: the client gets no more than its rate.
                if (node.peakMode && node.rate && *node.rate <= kLevelMeterMaxRate) continue;
                const PwClient& client = graph_.clients.at(*node.clientId);
                owner.kind = StreamOwner::Kind::PulseClient;
                owner.pid = *server_.pulse;
                owner.client = client.serial;
                owner.claimedPid = client.claimedPid;
                owner.claimedBinary = client.claimedBinary;
                break;
            }
            case Side::Application: {
                const PwClient& client = graph_.clients.at(*node.clientId);
                owner.pid = *client.securePid;
                owner.client = client.serial;
                owner.claimedBinary = client.claimedBinary;
                break;
            }
            }
            picture.capturing.push_back(std::move(owner));
        }
        if (server_.pulse)
            for (const auto& [id, client] : graph_.clients)
                if (client.securePid == server_.pulse && client.claimedPid)
                    picture.pulseClaims.push_back({client.serial, *client.claimedPid});
        return picture;
    }

private:
    Side sideOf(const PwNode& node) const {
        if (!node.clientId) return Side::Unowned;
        auto found = graph_.clients.find(*node.clientId);
        if (found == graph_.clients.end()) return Side::Unowned;
        const PwClient& client = found->second;
        if (!client.securePid) return Side::Unmappable;
        if (*client.securePid == server_.daemon) return Side::Daemon;
        if (server_.pulse && *client.securePid == *server_.pulse)
            return client.claimedPid == server_.pulse ? Side::FrontEnd : Side::PulseClient;
        return Side::Application;
    }

    // The server's own loopbacks and filters: nodes of one of its connections
    // that share a link group, with a side that takes audio in and a side
    // that gives it back to the graph. Their capture stays inside the server.
    void findFilters() {
        std::map<std::pair<std::uint32_t, std::string>, std::vector<std::uint32_t>> groups;
        for (const auto& [id, node] : graph_.nodes) {
            if (node.linkGroup.empty()) continue;
            const Side side = sideOf(node);
            if (side != Side::Daemon && side != Side::FrontEnd) continue;
            groups[{*node.clientId, node.linkGroup}].push_back(id);
        }
        for (auto& [key, members] : groups) {
            bool in = false, out = false;
            for (auto id : members) {
                in |= isInputSide(graph_.nodes.at(id).mediaClass);
                out |= isOutputSide(graph_.nodes.at(id).mediaClass);
            }
            if (!in || !out) continue;
            if (sideOf(graph_.nodes.at(members.front())) == Side::FrontEnd && !frontEndAccountedFor()) continue;
            for (auto id : members)
                if (isInputSide(graph_.nodes.at(id).mediaClass)) filterInputs_.insert(id);
            filters_.push_back(std::move(members));
        }
    }

    // A pulse client can make its connection look like one of the front end's
    // own. Its filters are trusted only while the kernel shows no more
    // connections to the front end than there are connections that say they
    // are its clients.
    bool frontEndAccountedFor() {
        if (!frontEndChecked_) {
            frontEndChecked_ = true;
            std::size_t clients = 0;
            for (const auto& [id, client] : graph_.clients)
                if (client.securePid == server_.pulse && client.claimedPid != server_.pulse) ++clients;
            auto accepted = server_.pulseConnections ? server_.pulseConnections() : std::nullopt;
            frontEndTrusted_ = accepted && *accepted <= clients;
        }
        return frontEndTrusted_;
    }

    // What a filter's input takes in comes out of its output side: a
    // loopback's playback stream carries the microphone as much as the
    // microphone does. Followed until nothing changes (filters may chain).
    void traceThroughFilters() {
        for (bool changed = true; changed;) {
            changed = false;
            for (const auto& members : filters_) {
                for (auto input : members) {
                    const auto& inputClass = graph_.nodes.at(input).mediaClass;
                    if (!isInputSide(inputClass) || !receivesCapture(input)) continue;
                    for (auto output : pairedOutputs(members, inputClass))
                        changed |= carriesCapture_.insert(output).second;
                }
            }
        }
    }

    // A capture stream gives its audio to the filter's source, a sink to its
    // playback stream (an echo canceller has both pairs); failing that, any
    // output side.
    std::vector<std::uint32_t> pairedOutputs(const std::vector<std::uint32_t>& members,
                                             const std::string& inputClass) const {
        const bool stream = isCaptureStreamClass(inputClass);
        std::vector<std::uint32_t> preferred, others;
        for (auto id : members) {
            const auto& mediaClass = graph_.nodes.at(id).mediaClass;
            if (!isOutputSide(mediaClass)) continue;
            (startsWith(mediaClass, "Audio/Source") == stream ? preferred : others).push_back(id);
        }
        return preferred.empty() ? others : preferred;
    }

    bool carriesCapture(std::uint32_t id) const {
        auto node = graph_.nodes.find(id);
        return (node != graph_.nodes.end() && isCaptureSourceClass(node->second.mediaClass)) ||
               carriesCapture_.count(id);
    }

    bool receivesCapture(std::uint32_t id) const {
        auto feeders = feeders_.find(id);
        if (feeders == feeders_.end()) return false;
        for (auto output : feeders->second)
            if (carriesCapture(output)) return true;
        return false;
    }

    // Nodes that only hand audio on inside the server: a filter's input side,
    // and a null sink made inside the server (its audio goes nowhere but its
    // monitor, which is itself a capture source). A node of a live client can
    // claim to be a null sink; one left behind by its client cannot.
    bool passesThrough(std::uint32_t id, const PwNode& node) const {
        return filterInputs_.count(id) || (node.nullSink && sideOf(node) == Side::Unowned);
    }

    const PwGraph& graph_;
    const PwServer& server_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> feeders_; // input node -> output nodes
    std::vector<std::vector<std::uint32_t>> filters_;
    std::unordered_set<std::uint32_t> filterInputs_;
    std::unordered_set<std::uint32_t> carriesCapture_;
    bool frontEndChecked_ = false;
    bool frontEndTrusted_ = false;
};

} // namespace

std::optional<CapturePicture> pipewirePicture(const PwGraph& graph, const PwServer& server) {
    return Rules(graph, server).picture();
}

} // namespace tarnlow::os
