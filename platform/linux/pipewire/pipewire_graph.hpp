#pragma once

// PipeWire's graph as this tool keeps it, and the rules that find who captures
// in it. A capture is what the graph shows: a running node that receives audio
// from a capture source, whatever class or category its client gave it.
// Nothing a client says about itself can hide it; at most it chooses the name.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "capture_picture.hpp"
#include "sound_server.hpp"

namespace tarnlow::os {

struct PwClient {
    std::uint64_t serial = 0;        // object.serial: never given to another object
    std::optional<pid_t> securePid;  // pipewire.sec.pid: the server had it from the kernel
    std::optional<pid_t> claimedPid; // application.process.id
    std::string claimedBinary;       // application.process.binary
    bool gone = false;               // it has left: kept until the next picture
    std::string applicationName;     // application.name
    // pipewire.access.portal.app_id: set by the server for a client it finds
    // in a Flatpak sandbox, but a client may set or replace it itself...
    std::string portalAppId;
    // ...except where the server says it found the client in a Flatpak itself
    // (pipewire.sec.flatpak, PipeWire 1.4 on, which no client can set).
    bool serverFoundFlatpak = false;
    bool saysPulse = false; // client.api = "pipewire-pulse"
};

struct PwNode {
    // As the server announced the node. The owner is set by the server; a
    // client may change its node's properties later, so the rest is taken as
    // it was when the node appeared.
    std::optional<std::uint32_t> clientId;
    std::string mediaClass;
    std::string linkGroup; // node.link-group: the other side of a loopback or filter
    bool peakMode = false; // stream.monitor with resample.peaks: converted to peak levels
    bool nullSink = false; // factory.name = support.null-audio-sink
    // pulse.module.id: the pulse front end's module that made the node (the
    // front end sets it on its own nodes over whatever was asked for)
    std::optional<std::uint32_t> pulseModule;
    std::string name; // node.name
    // A camera: made from a camera device, or says it is one (pipewire_cameras.hpp).
    bool camera = false;
    bool running = false;
    std::optional<std::uint32_t> rate; // of its negotiated format, once known
};

struct PwLink {
    std::uint32_t output = 0; // node ids
    std::uint32_t input = 0;
    bool negotiated = false; // paused or active: the link carries buffers
};

struct PwGraph {
    std::unordered_map<std::uint32_t, PwNode> nodes;
    std::unordered_map<std::uint32_t, PwLink> links;
    std::unordered_map<std::uint32_t, PwClient> clients;
};

// The server's processes, known by their sockets, never by what they run.
struct PwServer {
    pid_t daemon = 0;
    std::optional<pid_t> pulse; // the pulse front end, when there is one
    // How many connections the pulse front end has accepted, counted by the
    // kernel; asked only when one of its filters might be exempt.
    std::function<std::optional<std::size_t>()> pulseConnections;
    // The server's processes lie outside this pid namespace: the daemon is
    // not known here (0), the pulse front end only by what its clients say,
    // and a client's pid is only what it claims.
    bool outside = false;
    // The name of a module of the pulse front end, by its index, from the
    // front end's own records (nothing: not known); asked only when one of
    // its null sinks is fed capture.
    std::function<std::optional<std::string>(std::uint32_t)> pulseModuleName;
    // Cameras are watched too: their readers are in the picture.
    bool cameras = false;
};

// Who a client is, as far as the server vouches for it: a client the pulse
// front end connected is only its claim (and, outside this pid namespace,
// every client is, once seenFromOutside has made the picture so).
ServerClient serverClientOf(const PwClient& client, const PwServer& server);

// Every client, and who captures, stream by stream. Nothing when a capturing client's pid is
// unknown to the server: it lives in another pid namespace, and any guess
// could put it under the wrong name (unless the server lies outside this
// pid namespace, where every pid is only a claim).
std::optional<CapturePicture> pipewirePicture(const PwGraph& graph, const PwServer& server);

// What each process's clients own, by the pid the server had from the
// kernel: its nodes, and whether one of them is linked.
std::map<pid_t, GraphAccount> nodeAccounts(const PwGraph& graph);

} // namespace tarnlow::os
