#include "pipewire_graph.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "debug_reason.hpp"
#include "pipewire_cameras.hpp"

namespace tarnlow::os {

namespace {

bool startsWith(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

const std::string kName = "pipewire";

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
    Unmappable, // the server does not know the owner's pid
};

class GraphRules {
public:
    GraphRules(const PwGraph& graph, const PwServer& server) : graph_(graph), server_(server) {
        for (const auto& [id, link] : graph_.links)
            if (link.negotiated) feeders_[link.input].push_back(link.output);
        findFilters();
        trace();
    }

    std::optional<CapturePicture> picture() {
        CapturePicture picture;
        picture.server = server_.daemon;
        picture.serverName = kName;
        for (const auto& [id, node] : graph_.nodes) {
            if (!node.running || passesThrough(id, node)) continue;
            if (!isCaptureStreamClass(node.mediaClass) && !receivesCapture(id)) continue;
            const Side side = sideOf(node);
            if (side == Side::Unmappable) {
                debugReason("pipewire: a capturing client's pid is unknown to the server (another pid namespace)");
                return std::nullopt;
            }
            // The pulse front end converts a level meter's audio to peak
            // values itself: the client gets no more than its rate.
            if (side == Side::PulseClient && isExemptMeter(id, node)) continue;
            picture.capturing.push_back(streamOf(node, side));
        }
        if (server_.cameras && !addCameraReaders(picture)) return std::nullopt;
        for (const auto& [id, client] : graph_.clients) picture.clients.push_back(serverClientOf(client, server_));
        std::sort(picture.clients.begin(), picture.clients.end(),
                  [](const auto& a, const auto& b) { return a.number < b.number; });
        picture.sourceRuns = sourceRuns();
        return picture;
    }

private:
    // Whoever reads a camera films (pipewire_cameras.hpp). The server's own
    // node that hands a camera's video on to another reader is no use of its
    // own; one that keeps it is the server's. False when a reader's pid is
    // unknown to the server.
    bool addCameraReaders(CapturePicture& picture) const {
        const auto readers = cameraReaders(graph_);
        std::unordered_set<std::uint32_t> feedReaders;
        for (const auto& reader : readers)
            if (auto feeders = feeders_.find(reader.node); feeders != feeders_.end())
                feedReaders.insert(feeders->second.begin(), feeders->second.end());
        for (const auto& reader : readers) {
            const PwNode& node = graph_.nodes.at(reader.node);
            const Side side = sideOf(node);
            if (side == Side::Unmappable) {
                debugReason("pipewire: a camera's reader's pid is unknown to the server (another pid namespace)");
                return false;
            }
            const bool own = side == Side::Unowned || side == Side::Daemon || side == Side::FrontEnd;
            if (own && feedReaders.count(reader.node)) continue;
            CaptureStream stream = streamOf(node, side);
            stream.medium = Medium::Camera;
            picture.capturing.push_back(std::move(stream));
        }
        return true;
    }

    CaptureStream streamOf(const PwNode& node, Side side) const {
        CaptureStream stream;
        if (side == Side::Unowned || side == Side::Daemon || side == Side::FrontEnd) {
            stream.server = side == Side::FrontEnd ? *server_.pulse : server_.daemon;
            stream.name = kName;
            return stream;
        }
        stream.client = pipewireClientNumber(graph_.clients.at(*node.clientId).serial);
        stream.name = node.name;
        return stream;
    }

    // A source runs, or a sink whose monitor is linked out: audio a capture
    // takes passes through the output buffers of its ports.
    bool sourceRuns() const {
        std::unordered_set<std::uint32_t> linkedOut;
        for (const auto& [id, link] : graph_.links)
            if (link.negotiated) linkedOut.insert(link.output);
        for (const auto& [id, node] : graph_.nodes) {
            if (!node.running) continue;
            if (startsWith(node.mediaClass, "Audio/Source") || startsWith(node.mediaClass, "Audio/Duplex")) return true;
            if (startsWith(node.mediaClass, "Audio/Sink") && linkedOut.count(id)) return true;
        }
        return false;
    }

    Side sideOf(const PwNode& node) const {
        if (!node.clientId) return Side::Unowned;
        auto found = graph_.clients.find(*node.clientId);
        if (found == graph_.clients.end()) return Side::Unowned;
        const PwClient& client = found->second;
        if (!client.securePid) return server_.outside ? Side::Application : Side::Unmappable;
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

    // Where captured audio goes. Every node that receives it hands it on
    // through whatever output ports it has, whatever its class: a null sink
    // made up as a relay, a node left behind by its client. What a filter's
    // input takes in comes out of its output side: a loopback's playback
    // stream carries the microphone as much as the microphone does.
    // Followed until nothing changes (filters and relays may chain).
    //
    // Alongside, what has been reshaped on the way: audio that came through
    // a filter or a node that is neither a source nor a sink. Only a source
    // or a sink that no such audio reaches is met by a level meter as itself.
    void trace() {
        for (const auto& [id, node] : graph_.nodes)
            if (isCaptureSourceClass(node.mediaClass)) carriesCapture_.insert(id);
        for (bool changed = true; changed;) {
            changed = false;
            for (const auto& [input, outputs] : feeders_) {
                bool fed = false, reshaped = false;
                for (auto output : outputs) {
                    fed |= carriesCapture_.count(output) > 0;
                    reshaped |= reshaped_.count(output) > 0;
                }
                if (!fed) continue;
                changed |= carriesCapture_.insert(input).second;
                const auto found = graph_.nodes.find(input);
                const bool relay = found == graph_.nodes.end() || !isCaptureSourceClass(found->second.mediaClass);
                if (reshaped || relay) changed |= reshaped_.insert(input).second;
            }
            for (const auto& members : filters_) {
                for (auto input : members) {
                    const auto& inputClass = graph_.nodes.at(input).mediaClass;
                    if (!isInputSide(inputClass) || !receivesCapture(input)) continue;
                    for (auto output : pairedOutputs(members, inputClass)) {
                        changed |= carriesCapture_.insert(output).second;
                        changed |= reshaped_.insert(output).second;
                    }
                }
            }
        }
        // The output side of anything that says it is a filter, trusted or
        // not, is no plain source to a meter.
        for (const auto& [id, node] : graph_.nodes)
            if (!node.linkGroup.empty() && isOutputSide(node.mediaClass) && carriesCapture_.count(id))
                reshaped_.insert(id);
        for (bool changed = true; changed;) {
            changed = false;
            for (const auto& [input, outputs] : feeders_)
                if (std::any_of(outputs.begin(), outputs.end(), [&](auto output) { return reshaped_.count(output); }))
                    changed |= reshaped_.insert(input).second;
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

    bool receivesCapture(std::uint32_t id) const {
        auto feeders = feeders_.find(id);
        if (feeders == feeders_.end()) return false;
        for (auto output : feeders->second)
            if (carriesCapture_.count(output)) return true;
        return false;
    }

    // The pulse front end converts a level meter's audio to peak values
    // itself: the client gets no more than its rate. That is a level only
    // while it meters a source or a sink's monitor directly; behind a filter
    // (a band-pass, say) a few meters together give the shape of speech.
    bool isExemptMeter(std::uint32_t id, const PwNode& node) const {
        if (!node.peakMode || !node.rate || *node.rate > kLevelMeterMaxRate) return false;
        auto feeders = feeders_.find(id);
        if (feeders == feeders_.end()) return true;
        return std::none_of(feeders->second.begin(), feeders->second.end(),
                            [&](auto output) { return reshaped_.count(output) > 0; });
    }

    // Nodes that only hand audio on inside the server: a filter's input side,
    // and a null sink made inside the server or by the daemon's own
    // connections (its audio goes nowhere but its monitor, which is itself a
    // capture source). A node of a live client can claim to be a null sink;
    // one left behind by its client cannot, nor one of the daemon's own
    // modules. The daemon's stays its capture where the pulse front end runs
    // inside the daemon: see frontEndNullSink.
    bool passesThrough(std::uint32_t id, const PwNode& node) {
        if (filterInputs_.count(id)) return true;
        if (!node.nullSink) return false;
        const Side side = sideOf(node);
        if (side == Side::FrontEnd) return frontEndNullSink(id, node);
        return side == Side::Unowned || (side == Side::Daemon && server_.pulse != server_.daemon);
    }

    // Any pulse client may load a pipe or tunnel sink with the properties of
    // a null sink, factory and all. What tells the front end's null sink
    // apart is the front end's own record: it sets pulse.module.id on the
    // nodes its modules make, over any value asked for, and its module list
    // names that module. A client posing as the front end could copy the id
    // too, so this holds only while the front end is accounted for. Asked
    // only of a null sink fed capture; auto_null, made by no module, stays
    // the front end's capture.
    bool frontEndNullSink(std::uint32_t id, const PwNode& node) {
        if (!node.pulseModule || !server_.pulseModuleName || !receivesCapture(id) || !frontEndAccountedFor())
            return false;
        return server_.pulseModuleName(*node.pulseModule) == "module-null-sink";
    }

    const PwGraph& graph_;
    const PwServer& server_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> feeders_; // input node -> output nodes
    std::vector<std::vector<std::uint32_t>> filters_;
    std::unordered_set<std::uint32_t> filterInputs_;
    std::unordered_set<std::uint32_t> carriesCapture_;
    std::unordered_set<std::uint32_t> reshaped_; // carries capture that came through a filter or a relay
    bool frontEndChecked_ = false;
    bool frontEndTrusted_ = false;
};

} // namespace

ServerClient serverClientOf(const PwClient& client, const PwServer& server) {
    ServerClient told;
    told.number = pipewireClientNumber(client.serial);
    const bool frontEnds = server.pulse && client.securePid == server.pulse;
    // From outside this pid namespace every client is only its claim too:
    // seenFromOutside makes it so, by the socket file it came through.
    told.word = frontEnds ? ServerClient::Word::Claim : ServerClient::Word::Kernel;
    told.pid = frontEnds ? *server.pulse : client.securePid.value_or(0);
    told.claim = {client.claimedPid, client.claimedBinary, client.portalAppId};
    told.applicationName = client.applicationName;
    if (!frontEnds && client.serverFoundFlatpak) told.serverAppId = client.portalAppId;
    told.gone = client.gone;
    return told;
}

std::optional<CapturePicture> pipewirePicture(const PwGraph& graph, const PwServer& server) {
    return GraphRules(graph, server).picture();
}

std::map<pid_t, GraphAccount> nodeAccounts(const PwGraph& graph) {
    std::unordered_set<std::uint32_t> linked;
    for (const auto& [id, link] : graph.links) {
        if (!link.negotiated) continue;
        linked.insert(link.output);
        linked.insert(link.input);
    }
    std::map<pid_t, GraphAccount> accounts;
    for (const auto& [id, node] : graph.nodes) {
        if (!node.clientId) continue;
        auto client = graph.clients.find(*node.clientId);
        if (client == graph.clients.end() || !client->second.securePid) continue;
        GraphAccount& account = accounts[*client->second.securePid];
        ++account.objects;
        account.carrying |= linked.count(id) > 0;
    }
    return accounts;
}

} // namespace tarnlow::os
