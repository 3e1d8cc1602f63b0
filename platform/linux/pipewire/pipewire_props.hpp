#pragma once

// The few facts the Linux layer takes from PipeWire's property dictionaries.
// Everything here is what a client said about itself unless it says otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "pipewire_graph.hpp"

struct spa_dict;

namespace tarnlow::os {

struct NodeFacts {
    std::optional<std::uint32_t> clientId; // client.id: set by the server
    std::string mediaClass;
    std::string linkGroup; // node.link-group
    // stream.monitor with resample.peaks: the pulse server converts such a
    // stream to peak levels (a level meter), if its rate is low enough
    bool peakMode = false;
    bool nullSink = false;                    // factory.name = support.null-audio-sink
    std::optional<std::uint32_t> pulseModule; // pulse.module.id
    std::string name;                         // node.name
    // factory.name api.v4l2.source or api.libcamera.source (the server's
    // plugin for a camera device), or media.role = Camera
    bool camera = false;
};

// A client as its properties describe it.
PwClient clientFacts(const spa_dict* props);
NodeFacts nodeFacts(const spa_dict* props);

} // namespace tarnlow::os
