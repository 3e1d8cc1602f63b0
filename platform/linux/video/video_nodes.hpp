#pragma once

// Which of the kernel's video nodes (/dev/video<N>) are cameras, and what
// their driver calls them. A V4L2 node says what it does through
// VIDIOC_QUERYCAP: a camera is a node that captures video (single- or
// multi-planar). The same driver also makes nodes that only give out video,
// carry a camera's metadata, or convert frames (memory to memory): none of
// those can be filmed through.
//
// Asking means opening the node, which a driver may take as a use (it powers
// the device up) and which anyone watching the node sees as an open: a node is
// asked once, as it appears.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlow::os::video {

struct VideoCapabilities {
    std::uint32_t deviceCaps = 0; // what this node does (V4L2_CAP_*)
    std::string card;             // the driver's name for the device ("Integrated Camera"), printable ASCII
};

// Asks a node what it is; nothing when it cannot be asked (no permission, or
// not a V4L2 device after all). A node that is no character device does nothing.
using CapabilityQuery = std::function<std::optional<VideoCapabilities>(const std::filesystem::path&)>;
std::optional<VideoCapabilities> queryCapabilities(const std::filesystem::path& node);

// Whether a node so described is a camera. One whose capabilities cannot be
// read is: reported rather than hidden.
bool isCamera(const std::optional<VideoCapabilities>& capabilities);

// Whether name is a video node's name: video<digits>.
bool isVideoNodeName(std::string_view name);

// The card name as it is reported (at most 31 printable ASCII characters).
std::string printableCard(std::string_view card);

} // namespace tarnlow::os::video
