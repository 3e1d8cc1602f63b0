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
    std::uint64_t serial = 0;         // object.serial: set by the server
    std::optional<pid_t> securePid;   // pipewire.sec.pid: the server read it off the socket
    std::optional<pid_t> claimedPid;  // application.process.id
    std::string claimedBinary;        // application.process.binary
};

struct NodeFacts {
    std::optional<std::uint32_t> clientId; // client.id: set by the server
    std::string mediaClass;
    std::string linkGroup;                 // node.link-group
    // stream.monitor with resample.peaks: the pulse server converts such a
    // stream to peak levels (a level meter), if its rate is low enough
    bool peakMode = false;
    bool nullSink = false;                 // factory.name = support.null-audio-sink
};

ClientFacts clientFacts(const spa_dict* props);
NodeFacts nodeFacts(const spa_dict* props);

// A decimal id as PipeWire writes it into properties.
std::optional<std::int64_t> parseDecimal(const char* text);

} // namespace tarnlow::os
