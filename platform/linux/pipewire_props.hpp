#pragma once

// The few facts the Linux layer takes from PipeWire's property dictionaries.
// Everything here is what a client said about itself unless it says otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

struct spa_dict;

namespace tarnlow::os {

struct ClientFacts {
    std::optional<pid_t> securePid;   // pipewire.sec.pid: the server read it off the socket
    bool viaPulse = false;            // client.api = "pipewire-pulse"
    std::optional<pid_t> claimedPid;  // application.process.id
    std::string claimedBinary;        // application.process.binary
};

struct NodeFacts {
    bool capture = false;             // media.class = "Stream/Input/Audio"
    std::optional<std::uint32_t> clientId;
    // stream.monitor with resample.peaks: the stream is given peak levels,
    // not audio (what the pulse server makes of a peak-detect stream)
    bool levelMeter = false;
};

ClientFacts clientFacts(const spa_dict* props);
NodeFacts nodeFacts(const spa_dict* props);

// A decimal id as PipeWire writes it into properties.
std::optional<std::int64_t> parseDecimal(const char* text);

} // namespace tarnlow::os
