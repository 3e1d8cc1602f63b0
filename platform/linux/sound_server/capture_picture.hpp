#pragma once

// What a sound server shows about who is capturing, before any process is
// looked up: its clients, as far as the server can vouch for each, and its
// capturing streams by client. Every server is reduced to this one shape, so
// that who a process is gets decided once (attribution/), whichever server
// answered.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "unix_sockets.hpp"

namespace tarnlow::os {

// Client numbers (ServerClient::number, CaptureStream::client), made here
// only: one number per client, never given to another while the tool runs.
// A PipeWire client: its object.serial, which the server never gives again
// (before PipeWire 0.3.44, which has none: its id).
constexpr std::uint64_t pipewireClientNumber(std::uint64_t serial) { return serial; }
// A PulseAudio client: its index, which the daemon never gives again while it
// runs, counted from 1 (0 is none).
constexpr std::uint64_t pulseClientNumber(std::uint32_t index) { return std::uint64_t{index} + 1; }

// What is captured: the lines report each apart.
enum class Medium : std::uint8_t { Audio, Camera };
constexpr std::size_t kMedia = 2;

// What a client says about the process it is: claims, never checked by the
// server.
struct ClientClaim {
    std::optional<pid_t> pid; // application.process.id
    std::string binary;       // application.process.binary
    std::string appId;        // the app id it says its sandbox has
    friend bool operator==(const ClientClaim&, const ClientClaim&) = default;
};

// One client of the server.
struct ServerClient {
    enum class Word {
        // Its pid is the kernel's word: the server had it from the socket as
        // the client connected (a native PipeWire client).
        Kernel,
        // Its pid is only what it claims: a client of a pulse server (which
        // speaks for it), or any client of a server outside this pid
        // namespace, whose pids mean nothing here.
        Claim,
    };
    std::uint64_t number = 0;
    Word word = Word::Kernel;
    // Kernel: its process. Claim: the process of the pulse server it is
    // connected to; 0 for a server outside this pid namespace.
    pid_t pid = 0;
    ClientClaim claim;
    std::string applicationName; // what it calls itself (application.name)
    // The app id of the sandbox the server itself found the client in
    // (PipeWire 1.4 does for a native client in a Flatpak); empty: none, or
    // only a claim.
    std::string serverAppId;
    // A client of a server outside this pid namespace: the server's socket
    // file it came through, which its claim is checked by.
    std::optional<SocketFile> via;
    // It has left the server: its streams count for what they did since the
    // last picture, and its connection is closed.
    bool gone = false;

    friend bool operator==(const ServerClient&, const ServerClient&) = default;
};

// One capturing stream: a client's, or the server's own.
struct CaptureStream {
    Medium medium = Medium::Audio;
    std::optional<std::uint64_t> client; // none: the server's own (its modules, a node left behind)
    pid_t server = 0;                    // the server's own: the server process that captures
    // Its own name (a node's, a stream's); the server's name for the server's own.
    std::string name;

    friend bool operator==(const CaptureStream&, const CaptureStream&) = default;
};

// A device the kernel shows held open beside the server, and who holds it.
struct DeviceHolding {
    Medium medium = Medium::Audio;
    std::string device;           // what it is reported as when nobody can be named ("hw:Loopback,0")
    std::vector<pid_t> processes; // none: its holders cannot be named (another pid namespace, or hidden from us)
    friend bool operator==(const DeviceHolding&, const DeviceHolding&) = default;
};

// A level meter gets at most this many peak values a second: real meters ask
// for 25, and below 100 Hz a stream carries nothing of speech, whose sounds
// lie between about 85 Hz (the lowest voice) and 3400 Hz. Both servers convert
// a meter's audio to peaks themselves, so a client gets no more than its rate.
constexpr std::uint32_t kLevelMeterMaxRate = 100;

struct CapturePicture {
    // Every client connected now, and those gone since the last picture.
    std::vector<ServerClient> clients;
    std::vector<CaptureStream> capturing; // one entry per capturing stream
    pid_t server = 0;                     // answers for a stream whose client's process is gone
    std::string serverName;               // what the server is called: "pipewire", "pulseaudio"
    // The server's processes lie outside this pid namespace (this process runs
    // in a sandbox): its clients are named by its word, unless a claim maps to
    // a process here; the kernel's view of devices cannot be matched to it.
    bool serverOutside = false;
    // A capture source runs (or ran since the last picture): its audio passes
    // through the memory the server shares with its clients.
    bool sourceRuns = false;

    friend bool operator==(const CapturePicture&, const CapturePicture&) = default;
};

// The connections a client accounts for, as (the server it is connected to,
// the process that holds the connection): to the daemon (server), its own
// process's by the kernel's word, or that of the pulse server speaking for
// it; to that pulse server, its claimed process's. None for a client gone, or
// one of a server outside this pid namespace.
void addConnections(const ServerClient& client, pid_t server, std::vector<std::pair<pid_t, pid_t>>& connections);

// The names a server gives a client's stream, in the order they name it best.
struct StatedNames {
    const std::string& appId;           // the app id it states for its sandbox
    const std::string& binary;          // the executable it states
    const std::string& applicationName; // its application's name
    const std::string& streamName;      // its stream's (or node's) name
};
// The best of them; never empty: a client that names nothing is the
// server's to answer for, under the server's name.
std::string statedName(const StatedNames& names, const std::string& serverName);

// The picture of a server outside this pid namespace, made from one read as
// though the server were here: no pid it gives means anything here. Every
// client becomes one whose pid is only what it claims, checked by the socket
// file it came through (pulse: its pulse clients'; native: every other
// client's; nothing: its claims cannot be checked); the server keeps its name.
void seenFromOutside(CapturePicture& picture, std::optional<SocketFile> pulse, std::optional<SocketFile> native);

} // namespace tarnlow::os
