#include "pulse_picture.hpp"

#include <algorithm>
#include <unordered_set>

namespace tarnlow::os {

namespace {

// PipeWire's pulse server: the process its own clients come from, as it tells
// of this process's own client; none on PulseAudio.
std::optional<pid_t> pipewirePulse(const PaSnapshot& snapshot) {
    if (!snapshot.ownClient) return std::nullopt;
    auto own = snapshot.clients.find(*snapshot.ownClient);
    return own == snapshot.clients.end() ? std::nullopt : own->second.securePid;
}

// The server converts a level meter's audio to peak values itself, at the
// stream's rate: a low one carries nothing of speech. PulseAudio says so by
// the resample method; PipeWire's pulse server does it for a stream of its
// own client that asks for peaks (a client of the daemon itself converts its
// audio in its own process, where it has all of it).
bool isLevelMeter(const PaSourceOutput& output, const PaSnapshot& snapshot) {
    if (output.rate == 0 || output.rate > kLevelMeterMaxRate) return false;
    if (output.resampleMethod == "peaks") return true;
    const auto pulse = pipewirePulse(snapshot);
    if (!pulse || !output.peaksProperty || !output.client) return false;
    auto client = snapshot.clients.find(*output.client);
    return client != snapshot.clients.end() && client->second.securePid == pulse && client->second.claimedPid != pulse;
}

class SnapshotRules {
public:
    explicit SnapshotRules(const PaSnapshot& snapshot) : snapshot_(snapshot) { findReshaping(); }

    // A level meter gets peaks from the server; but where the server hands
    // it the pool the audio passes through, it can read the audio itself.
    bool captures(const PaSourceOutput& output) const {
        return !output.corked && !(!sharesPool() && isLevelMeter(output, snapshot_) && metersDirectly(output));
    }

    // PulseAudio hands its clients the pool; PipeWire's pulse server, known
    // by its own clients inside a sandbox, shares no memory with them.
    bool sharesPool() const { return snapshot_.sharesPool && !pipewirePulse(snapshot_); }

    // A module's capture stays inside the server while the module gives it
    // back to the graph: as a source of its own (an echo canceller, a remapped
    // or virtual source), whose recorders are seen like any other, or through
    // streams that play into sinks from which nothing leaves the server (a
    // loopback into a null sink, followed through filters). Anything else, a
    // network or pipe module, a loopback into a device, takes the audio out.
    bool staysInside(std::uint32_t module) const {
        if (ownsSource(module)) return true;
        std::unordered_set<std::uint32_t> visited{module};
        return playsInside(module, visited);
    }

private:
    // Modules that take captured audio in and give it on reshaped: a filter
    // that records a source (a remapped or virtual source, an echo canceller,
    // a loopback), or plays on what its sink receives from such a module.
    // Followed until nothing changes (filters may chain).
    void findReshaping() {
        for (const auto& output : snapshot_.sourceOutputs)
            if (!output.client && output.ownerModule) reshaping_.insert(*output.ownerModule);
        for (bool changed = true; changed;) {
            changed = false;
            for (const auto& input : snapshot_.sinkInputs) {
                if (input.client || !input.ownerModule || !reshaping_.count(*input.ownerModule) || !input.sink)
                    continue;
                auto sink = snapshot_.sinks.find(*input.sink);
                if (sink == snapshot_.sinks.end() || !sink->second.ownerModule) continue;
                const std::uint32_t owner = *sink->second.ownerModule;
                if (reshaping_.count(owner)) continue;
                const bool plays =
                    std::any_of(snapshot_.sinkInputs.begin(), snapshot_.sinkInputs.end(),
                                [&](const PaSinkInput& own) { return !own.client && own.ownerModule == owner; });
                if (plays) changed |= reshaping_.insert(owner).second;
            }
        }
    }

    // A level meter is one only while it meters a source or a sink's monitor
    // directly: behind a filter (a band-pass, say) a few meters together give
    // the shape of speech. A source it cannot find is no plain source.
    bool metersDirectly(const PaSourceOutput& output) const {
        if (!output.source) return false;
        auto source = std::find_if(snapshot_.sources.begin(), snapshot_.sources.end(),
                                   [&](const PaDevice& device) { return device.index == *output.source; });
        if (source == snapshot_.sources.end()) return false;
        if (!source->monitor) return !source->ownerModule || !reshaping_.count(*source->ownerModule);
        if (!source->monitorOf) return false;
        return std::none_of(snapshot_.sinkInputs.begin(), snapshot_.sinkInputs.end(), [&](const PaSinkInput& input) {
            return input.sink == source->monitorOf && !input.client && input.ownerModule &&
                   reshaping_.count(*input.ownerModule);
        });
    }

    bool ownsSource(std::uint32_t module) const {
        return std::any_of(snapshot_.sources.begin(), snapshot_.sources.end(),
                           [&](const PaDevice& source) { return !source.monitor && source.ownerModule == module; });
    }

    // Whether the module has streams of its own that play, and all of them
    // into sinks whose audio stays inside.
    bool playsInside(std::uint32_t module, std::unordered_set<std::uint32_t>& visited) const {
        bool any = false;
        for (const auto& input : snapshot_.sinkInputs) {
            if (input.client || input.ownerModule != module) continue;
            any = true;
            if (!sinkKeepsInside(input.sink, visited)) return false;
        }
        return any;
    }

    bool sinkKeepsInside(std::optional<std::uint32_t> index, std::unordered_set<std::uint32_t>& visited) const {
        if (!index) return false;
        auto sink = snapshot_.sinks.find(*index);
        if (sink == snapshot_.sinks.end() || !sink->second.ownerModule) return false;
        const std::uint32_t owner = *sink->second.ownerModule;
        // A null sink's audio goes nowhere but to its monitor, a source like any other.
        if (auto name = snapshot_.modules.find(owner);
            name != snapshot_.modules.end() && name->second == "module-null-sink")
            return true;
        // A filter's sink hands its audio on through the filter's own streams;
        // one met again is audio going round inside.
        if (!visited.insert(owner).second) return true;
        return playsInside(owner, visited);
    }

    const PaSnapshot& snapshot_;
    std::unordered_set<std::uint32_t> reshaping_; // modules
};

} // namespace

bool needsServerSide(const PaSnapshot& snapshot) {
    return std::any_of(snapshot.sourceOutputs.begin(), snapshot.sourceOutputs.end(), [&](const PaSourceOutput& output) {
        return !output.corked && (!output.client || isLevelMeter(output, snapshot));
    });
}

ServerClient serverClientOf(std::uint32_t index, const PaClient& client, pid_t daemon) {
    ServerClient told;
    told.number = pulseClientNumber(index);
    told.word = ServerClient::Word::Claim;
    told.pid = daemon;
    told.claim = {client.claimedPid, client.claimedBinary, client.appId};
    told.applicationName = client.applicationName;
    return told;
}

CapturePicture pulsePicture(const PaSnapshot& snapshot, pid_t daemon) {
    CapturePicture picture;
    picture.server = daemon;
    const SnapshotRules rules(snapshot);
    const std::string serverName = pipewirePulse(snapshot) ? "pipewire" : "pulseaudio";
    picture.serverName = serverName;
    for (const auto& output : snapshot.sourceOutputs) {
        if (!rules.captures(output)) continue;
        CaptureStream stream;
        if (output.client) {
            stream.client = pulseClientNumber(*output.client);
            stream.name = output.name;
        } else {
            if (output.ownerModule && rules.staysInside(*output.ownerModule)) continue;
            stream.server = daemon;
            stream.name = serverName;
        }
        picture.capturing.push_back(std::move(stream));
    }
    for (const auto& [index, client] : snapshot.clients)
        picture.clients.push_back(serverClientOf(index, client, daemon));
    // Whatever a source output records, meters and the server's own
    // streams included, passes through the pool.
    picture.sourceRuns = std::any_of(snapshot.sourceOutputs.begin(), snapshot.sourceOutputs.end(),
                                     [](const PaSourceOutput& output) { return !output.corked; });
    return picture;
}

} // namespace tarnlow::os
