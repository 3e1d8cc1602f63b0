#include "video_node_watch.hpp"

#include <algorithm>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "inotify_events.hpp"

namespace tarnlow::os::video {
namespace {

// Children made, removed or renamed, and a child's owner or mode changed (a
// node made by the kernel that the device manager then opens up to its users).
constexpr std::uint32_t kDirectoryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kNodeEvents = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

} // namespace

VideoNodeWatch::VideoNodeWatch(std::filesystem::path dir, CapabilityQuery query)
    : dir_(std::move(dir)), query_(std::move(query)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    rescan();
}

VideoNodeWatch::~VideoNodeWatch() {
    if (fd_ >= 0) (void)::close(fd_); // the watch's own descriptor: nothing waits on it any more
}

bool VideoNodeWatch::learn(const std::string& name) {
    struct stat status {};
    if (::stat((dir_ / name).c_str(), &status) != 0) return forget(name);
    auto known = nodes_.find(name);
    if (known != nodes_.end() && known->second.inode == status.st_ino && known->second.device == status.st_rdev)
        return false;
    bool changed = forget(name);
    Node node;
    node.inode = status.st_ino;
    node.device = status.st_rdev;
    // Asked before the node is watched: this open is nobody's use.
    node.capabilities = query_(dir_ / name);
    node.camera = isCamera(node.capabilities);
    if (node.camera && fd_ >= 0) {
        node.watch = ::inotify_add_watch(fd_, (dir_ / name).c_str(), kNodeEvents);
        if (node.watch >= 0) watched_[node.watch] = name;
    }
    changed |= node.camera;
    nodes_[name] = std::move(node);
    return changed;
}

bool VideoNodeWatch::forget(const std::string& name) {
    auto found = nodes_.find(name);
    if (found == nodes_.end()) return false;
    if (found->second.watch >= 0) {
        (void)::inotify_rm_watch(fd_, found->second.watch); // one the kernel took off already fails to no harm
        watched_.erase(found->second.watch);
    }
    const bool camera = found->second.camera;
    nodes_.erase(found);
    return camera;
}

bool VideoNodeWatch::rescan() {
    if (fd_ >= 0 && dirWatch_ < 0) dirWatch_ = ::inotify_add_watch(fd_, dir_.c_str(), kDirectoryEvents);
    std::vector<std::string> present;
    std::error_code error;
    std::filesystem::directory_iterator it(dir_, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        if (isVideoNodeName(name)) present.push_back(std::move(name));
    }
    bool changed = false;
    std::vector<std::string> gone;
    for (const auto& [name, node] : nodes_)
        if (std::find(present.begin(), present.end(), name) == present.end()) gone.push_back(name);
    for (const auto& name : gone) changed |= forget(name);
    for (const auto& name : present) changed |= learn(name);
    return changed;
}

void VideoNodeWatch::nodeEvent(int wd, std::uint32_t mask) {
    const auto watched = watched_.find(wd);
    if (watched == watched_.end()) return;
    auto node = nodes_.find(watched->second);
    if (mask & IN_IGNORED) { // the node was removed; the directory's event told of it
        if (node != nodes_.end() && node->second.watch == wd) node->second.watch = -1;
        watched_.erase(watched);
        return;
    }
    if (node == nodes_.end()) return;
    if (mask & IN_OPEN) ++node->second.opens;
    if ((mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && node->second.opens > 0) --node->second.opens;
}

bool VideoNodeWatch::drain() {
    if (fd_ < 0) return false;
    bool changed = false;
    bool lost = false;
    readInotifyEvents(fd_, [&](const InotifyEvent& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            lost = true;
        } else if (event.watch != dirWatch_ || dirWatch_ < 0) {
            changed |= watched_.count(event.watch) > 0 && !(event.mask & IN_IGNORED);
            nodeEvent(event.watch, event.mask);
        } else if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            if (event.mask & IN_MOVE_SELF) (void)::inotify_rm_watch(fd_, dirWatch_); // as above: no harm
            dirWatch_ = -1; // looked for again at the next rescan
            lost = true;
        } else if (isVideoNodeName(event.name)) {
            changed |= directoryEvent(std::string(event.name), event.mask);
        }
    });
    if (lost) {
        for (auto& [name, node] : nodes_) node.opens = 0;
        rescan();
        changed = true;
    }
    return changed;
}

bool VideoNodeWatch::directoryEvent(const std::string& name, std::uint32_t mask) {
    if (mask & (IN_DELETE | IN_MOVED_FROM)) return forget(name);
    if (mask & (IN_CREATE | IN_MOVED_TO)) return learn(name);
    // Its owner or mode changed: a node that could not be asked may be now.
    const auto node = nodes_.find(name);
    if (node == nodes_.end() || node->second.capabilities) return false;
    forget(name);
    learn(name);
    return true;
}

} // namespace tarnlow::os::video
