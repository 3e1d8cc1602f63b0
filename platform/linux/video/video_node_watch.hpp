#pragma once

// The video nodes in /dev, kept current through inotify: nodes that come and
// go (a camera plugged in, a driver loaded or unbound), and every open and
// close of a camera's node. Each node is asked what it is once, as it appears
// (video_nodes.hpp), before its own watch is set: the watch never sees this
// process's question, so asking wakes nobody.
//
// One inotify descriptor: /dev for nodes that come and go (what else is made
// there is told too, and dropped by its name), each camera's node for IN_OPEN
// and IN_CLOSE_*. Nodes that are not cameras are not watched. Put fd() into
// any event loop; when it is readable, call drain().
//
// What inotify cannot see, and what covers it (a caller still looks at the
// holders at a slow periodic look):
// - a node opened before it was watched, or a descriptor inherited or passed
//   over a socket: the holders are read at the first look;
// - an open through another inode of the same device (a node made with mknod
//   elsewhere, a container's /dev made by its runtime): only the periodic look;
// - events lost when the queue overflows: drain() then looks at /dev again
//   and says "changed"; the opens counted start again from none.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

#include "video_nodes.hpp"

namespace tarnlow::os::video {

class VideoNodeWatch {
public:
    struct Node {
        std::optional<VideoCapabilities> capabilities; // as asked when it appeared
        bool camera = false;
        // Opens seen minus closes since its watch was set (never below none):
        // the node is open although no process may be found holding it.
        int opens = 0;
        ino_t inode = 0; // which node it is: one made anew under the same name is asked again
        dev_t device = 0;
        int watch = -1;
    };
    // video10 after video9.
    struct ByNumber {
        bool operator()(const std::string& a, const std::string& b) const {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        }
    };
    using Nodes = std::map<std::string, Node, ByNumber>;

    // Watches dir (normally /dev) and asks every video node in it.
    explicit VideoNodeWatch(std::filesystem::path dir = "/dev", CapabilityQuery query = queryCapabilities);
    ~VideoNodeWatch();
    VideoNodeWatch(const VideoNodeWatch&) = delete;
    VideoNodeWatch& operator=(const VideoNodeWatch&) = delete;

    // The inotify descriptor (non-blocking, close-on-exec), or -1 when inotify
    // is unavailable: then the caller calls rescan() at each look.
    int fd() const { return fd_; }

    // Reads every pending event; true when any concerned a camera (an open, a
    // close, one that came or went) or events were lost.
    bool drain();

    // Looks at dir again: asks the nodes that are new (or made anew), forgets
    // those gone. True when a camera came or went.
    bool rescan();

    const Nodes& nodes() const { return nodes_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    bool learn(const std::string& name);
    bool forget(const std::string& name);
    void nodeEvent(int wd, std::uint32_t mask);
    bool directoryEvent(const std::string& name, std::uint32_t mask);

    std::filesystem::path dir_;
    CapabilityQuery query_;
    int fd_ = -1;
    int dirWatch_ = -1;
    Nodes nodes_;
    std::map<int, std::string> watched_; // watch descriptor -> node name
};

} // namespace tarnlow::os::video
