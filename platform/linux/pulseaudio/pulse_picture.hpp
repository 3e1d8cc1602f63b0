#pragma once

// What a PulseAudio server shows of itself, as this tool reads it, and the
// rules that find who captures in it. The same meaning as on PipeWire: a
// stream that receives audio from any source (monitors included) captures,
// unless it is paused, a level meter the server set up (where the server
// shares no memory pool with its clients), or the server's own stream whose
// audio stays inside it.
//
// Unlike client properties, module names and the modules that own streams,
// sinks and sources are the server's own facts: no client can set them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "capture_picture.hpp"

namespace tarnlow::os {

struct PaSourceOutput {
    std::optional<std::uint32_t> client; // none: a module's own stream
    std::optional<std::uint32_t> ownerModule;
    bool corked = false;
    std::string resampleMethod;          // as the server set it up ("peaks" for a level meter)
    std::uint32_t rate = 0;              // of what the stream receives
    std::optional<std::uint32_t> source; // what it records from
    std::string name;                    // the stream's name
    // resample.peaks among its properties: PipeWire's pulse server converts
    // such a stream of its own client to peak levels (it tells no resample
    // method of its own)
    bool peaksProperty = false;
};

struct PaClient {
    std::optional<pid_t> claimedPid; // application.process.id
    std::string claimedBinary;       // application.process.binary
    std::string applicationName;     // application.name
    std::string appId;               // pipewire.access.portal.app_id: what it or PipeWire says its sandbox is
    // pipewire.sec.pid: PipeWire's pulse server tells the process a client
    // connected from, as the kernel told it (its own, for its pulse clients)
    std::optional<pid_t> securePid;
};

struct PaSinkInput {
    std::optional<std::uint32_t> client;
    std::optional<std::uint32_t> ownerModule;
    std::optional<std::uint32_t> sink; // what it plays into
};

struct PaDevice { // a sink or a source
    std::optional<std::uint32_t> ownerModule;
    bool monitor = false;                   // a source: the monitor of a sink
    std::uint32_t index = 0;                // a source's
    std::optional<std::uint32_t> monitorOf; // a monitor's sink
};

struct PaSnapshot {
    std::vector<PaSourceOutput> sourceOutputs;
    std::map<std::uint32_t, PaClient> clients; // in order: the same clients give the same claims
    // Read only when a module's own stream captures, or a level meter records
    // (see needsServerSide).
    std::vector<PaSinkInput> sinkInputs;
    std::unordered_map<std::uint32_t, PaDevice> sinks;
    std::vector<PaDevice> sources;
    std::unordered_map<std::uint32_t, std::string> modules; // index -> name
    std::optional<std::uint32_t> ownClient;                 // this process's own client
    // The daemon hands every client its shared memory pool, through which
    // the audio of every source that is recorded passes at full rate: a
    // level meter's client can read it there (PulseAudio itself; not its
    // emulation by PipeWire, nor a server started without shared memory).
    bool sharesPool = true;
};

// Whether a module's own stream captures, or a level meter records, so that
// the modules, sink inputs, sinks and sources must be read to follow where
// the audio goes or whence it comes.
bool needsServerSide(const PaSnapshot& snapshot);

// Who a client is: only its claim, its connection the pulse server's.
ServerClient serverClientOf(std::uint32_t index, const PaClient& client, pid_t daemon);

// Every client, and who captures, stream by stream. daemon is the server's
// pid, known by the socket it holds (0: it lies outside this pid namespace).
CapturePicture pulsePicture(const PaSnapshot& snapshot, pid_t daemon);

} // namespace tarnlow::os
