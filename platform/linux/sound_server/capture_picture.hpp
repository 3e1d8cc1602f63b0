#pragma once

// What a sound server shows about who is capturing, before any process is
// looked up. Every server is reduced to this one shape, so that who a process
// is gets decided once, whichever server answered.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "unix_sockets.hpp"

namespace tarnlow::os {

// Client numbers (StreamOwner::client, PulseClaim::client), made here only:
// one number per client, never given to another while the tool runs,
// whichever side names it.
// A PipeWire client: its object.serial, which the server never gives again
// (before PipeWire 0.3.44, which has none: its id). Serials stay far below 2^62.
constexpr std::uint64_t pipewireClientNumber(std::uint64_t serial) { return serial; }
// A PulseAudio client: its index, which the daemon never gives again while it
// runs, counted from 1 (0 is none).
constexpr std::uint64_t pulseClientNumber(std::uint32_t index) { return std::uint64_t{index} + 1; }
// An ALSA capture substream the kernel shows open, apart from any number a
// server gives (bit 62).
constexpr std::uint64_t substreamClientNumber(int card, int device, int subdevice) {
    return (std::uint64_t{1} << 62) | (std::uint64_t(card & 0xffff) << 32) | (std::uint64_t(device & 0xffff) << 16) |
           std::uint64_t(subdevice & 0xffff);
}
// A process seen holding the server's shared memory, apart from both (bit 61).
constexpr std::uint64_t memoryHolderClientNumber(pid_t pid) {
    return (std::uint64_t{1} << 61) | std::uint64_t(static_cast<std::uint32_t>(pid));
}
constexpr bool isSubstreamClientNumber(std::uint64_t client) { return (client >> 62) == 1; }

// The owner of one capturing stream, as far as the server can vouch for it.
struct StreamOwner {
    enum class Kind {
        Process, // a client whose pid the kernel told the server
        // A client whose pid is only what it claims: a pulse server's client,
        // or any client of a server outside this pid namespace
        PulseClient,
        Server, // the sound server itself
    };
    Kind kind = Kind::Process;
    // Process: its pid. PulseClient: the pulse server's pid. Server: the
    // server process that captures. 0 for a server outside this pid namespace.
    pid_t pid = 0;
    std::uint64_t client = 0;        // the client, by a number the server never gives another (0: none)
    std::optional<pid_t> claimedPid; // PulseClient: what it says its pid is
    std::string claimedBinary;       // what it says it runs
    std::string claimedAppId;        // PulseClient: what it says its sandbox's app id is
    // The app id of the sandbox the server itself found the client in (PipeWire
    // 1.4 does for a native client in a Flatpak); empty: none, or only a claim.
    std::string serverAppId;
    // The best name the server gives it, for when no process here can be
    // named: the app id it states for its sandbox, else the executable it
    // states, else its application name, else its stream's name; the server's
    // own name for the server.
    std::string statedName;
    // A client of a server outside this pid namespace: the server's socket
    // file it came through, which its claim is checked by.
    std::optional<SocketFile> via;
    // What was seen while the client's connection was open, as it appeared
    // or changed. Process: its process was alive. PulseClient: its claim held
    // as last judged then.
    bool seenWhileOpen = false;
    // The client has left the server: its stream counts for what it did
    // since the last picture, and its connection is closed.
    bool gone = false;

    friend bool operator==(const StreamOwner&, const StreamOwner&) = default;
};

// A pulse client connected now that claims a pid, whether it captures or
// not: a claim holds only if the claimed process has a connection for every
// client claiming it.
struct PulseClaim {
    std::uint64_t client = 0;
    pid_t pid = 0;
    std::string binary; // what it says it runs
    std::string appId;  // what it says its sandbox's app id is

    friend bool operator==(const PulseClaim&, const PulseClaim&) = default;
};

// A level meter gets at most this many peak values a second: real meters ask
// for 25, and below 100 Hz a stream carries nothing of speech, whose sounds
// lie between about 85 Hz (the lowest voice) and 3400 Hz. Both servers convert
// a meter's audio to peaks themselves, so a client gets no more than its rate.
constexpr std::uint32_t kLevelMeterMaxRate = 100;

struct CapturePicture {
    std::vector<StreamOwner> capturing; // one entry per capturing stream
    std::vector<PulseClaim> pulseClaims;
    // Every client connected now: the server process it is connected to, and
    // the process it is by the kernel's word (a native PipeWire client) or by
    // its claim (a pulse client). What accounts for the connections each
    // server has accepted; gone clients are left out.
    std::vector<std::pair<pid_t, pid_t>> connected;
    pid_t server = 0;          // answers for a stream whose client's process is gone
    std::uint64_t version = 0; // the same while the server shows nothing new
    // The server's processes lie outside this pid namespace (this process runs
    // in a sandbox): its clients are named by its word, unless a claim maps to
    // a process here; the kernel's view of devices cannot be matched to it.
    bool serverOutside = false;
    // A capture source runs (or ran since the last picture): its audio passes
    // through the memory the server shares with its clients.
    bool sourceRuns = false;
};

// The picture of a server outside this pid namespace, made from one read as
// though the server were here: no pid it gives means anything here. Every
// client becomes one whose pid is only what it claims, checked by the socket
// file it came through (pulse: its pulse clients'; native: every other
// client's; nothing: its claims cannot be checked); the server keeps its name.
void seenFromOutside(CapturePicture& picture, std::optional<SocketFile> pulse, std::optional<SocketFile> native);

} // namespace tarnlow::os
