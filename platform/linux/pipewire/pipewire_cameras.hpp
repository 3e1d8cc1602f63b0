#pragma once

// Who films, as PipeWire's graph shows it: a running node that receives video
// from a camera, whatever its client calls it or whichever class it gave it.
//
// A camera is a node the server made from a camera device (the SPA factory
// it instantiated: api.v4l2.source, api.libcamera.source) or one that says
// it is a camera (media.role = "Camera", what the V4L2 and libcamera plugins
// set, and what a virtual camera sets to be listed among the cameras by the
// camera portal and by browsers). A screen cast is a video source that says
// neither: the compositor's or the portal's stream. Video is followed
// through every node that hands it on: whoever reads a relay, a filter or a
// virtual camera fed by a camera films too.
//
// The daemon holds a camera's device while anyone reads its node, and for a
// while after: that hold is the readers' use, never the daemon's. While
// nobody reads, it is nobody's.

#include <cstdint>
#include <optional>
#include <vector>

#include "pipewire_graph.hpp"

namespace tarnlow::os {

struct CameraReader {
    std::uint32_t node = 0;                // a running node receiving camera video
    std::optional<std::uint32_t> clientId; // its owner, as the server set it (none: the server's own)
    std::vector<std::uint32_t> cameras;    // the cameras its video comes from, in increasing order

    friend bool operator==(const CameraReader&, const CameraReader&) = default;
};

// Whether a node is a camera (above).
bool isCameraNode(const PwNode& node);

// Every reader of a camera, in node order.
std::vector<CameraReader> cameraReaders(const PwGraph& graph);

} // namespace tarnlow::os
