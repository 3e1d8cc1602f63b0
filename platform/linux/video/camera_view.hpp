#pragma once

// Who films, as the kernel tells it: every camera's node (video_nodes.hpp) and
// the processes holding it open. A program that reads /dev/video<N> itself,
// past any video server (a browser, ffmpeg, OBS's V4L2 source), shows up
// here and nowhere else.
//
// Holding the node open counts. V4L2 has no flag every driver shows while
// frames flow (a driver's own sysfs files, a light, differ from one to the
// next), and a program that holds the node can start streaming at any moment
// without anything the view could see. So a program that keeps the camera
// open while it shows nothing is reported too.
//
// The holders are read again only when the node watch told of an open, a
// close or a camera that came or went, or at a slow look for what it cannot
// see (video_node_watch.hpp). With no camera there is nothing to read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "generation.hpp"
#include "video_node_watch.hpp"

namespace tarnlow::os::video {

// Who holds any of these nodes open (paths as /proc/PID/fd links show them),
// each node's holders in increasing order; a node nobody holds may be left out.
using NodeHolders = std::function<std::map<std::string, std::vector<pid_t>>(const std::vector<std::string>&)>;

// The plain answer: one pass over every process's descriptors under procRoot.
NodeHolders holdersByWalk(std::filesystem::path procRoot = "/proc");

struct CameraDevice {
    std::string node; // "/dev/video0"
    std::string card; // as its driver names it; empty when it could not be asked
    // The processes holding it, the video server's own left out.
    std::vector<pid_t> holders;
    // Open by someone no process here can be named for (another user's
    // process that keeps its descriptors from us, another pid namespace):
    // opens were seen, not as many closes, and nobody, not even the server,
    // was found holding it at two looks kUnnamedAfter apart (an open is told
    // before the opener's descriptor shows).
    bool heldUnnamed = false;

    bool inUse() const { return !holders.empty() || heldUnnamed; }
    friend bool operator==(const CameraDevice&, const CameraDevice&) = default;
};

// The name a camera in use whose holder cannot be named is reported under:
// "video:<card>" (the node when it has no card name).
std::string unnamedUse(const CameraDevice& device);

class KernelCameraView {
public:
    using Clock = std::chrono::steady_clock;
    // How often the holders are read although the watch told of nothing.
    static constexpr Clock::duration kSlowLook = std::chrono::seconds(10);
    // How long an open must stay without a holder to be told as an unnamed one.
    static constexpr Clock::duration kUnnamedAfter = std::chrono::milliseconds(500);

    // changes: bumped whenever what read() returns changes.
    explicit KernelCameraView(Generation& changes, std::filesystem::path dev = "/dev",
                              CapabilityQuery query = queryCapabilities, NodeHolders holders = holdersByWalk());

    // The watch's descriptor (-1 without inotify): when it is readable, call
    // drain(), which says whether anything concerning a camera happened.
    int fd() const { return watch_.fd(); }
    bool drain();

    // Every camera at now, in node order, with its holders; server: the video
    // server's processes, whose holds its graph explains. What the watch has
    // told is taken in first. Valid until the next call.
    const std::vector<CameraDevice>& read(Clock::time_point now, const std::vector<pid_t>& server = {});

private:
    Generation& changes_;
    VideoNodeWatch watch_;
    NodeHolders holders_;
    bool stale_ = true;
    std::optional<Clock::time_point> readAt_;
    std::map<std::string, std::vector<pid_t>> held_;        // by node, the server's holders among them
    std::map<std::string, Clock::time_point> unnamedSince_; // open with nobody holding it, since
    std::vector<CameraDevice> cameras_;
};

} // namespace tarnlow::os::video
