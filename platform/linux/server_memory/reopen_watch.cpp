#include "reopen_watch.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace tarnlow::os::memory {

ReopenWatch::~ReopenWatch() {
    if (fd_ >= 0) close(fd_);
}

bool ReopenWatch::watch(pid_t daemon, const std::vector<std::pair<int, ino_t>>& memfds) {
    if (fd_ < 0) fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    for (auto it = watches_.begin(); it != watches_.end();) {
        const bool held =
            std::any_of(memfds.begin(), memfds.end(), [&](const auto& memfd) { return memfd.second == it->first; });
        if (held) {
            ++it;
            continue;
        }
        inotify_rm_watch(fd_, it->second); // one gone with its inode fails to no harm
        it = watches_.erase(it);
    }
    const std::string fds = "/proc/" + std::to_string(daemon) + "/fd/";
    for (const auto& [number, inode] : memfds) {
        if (watches_.count(inode)) continue;
        // The path leads to the memfd itself; watching it opens nothing.
        const int watch = inotify_add_watch(fd_, (fds + std::to_string(number)).c_str(), IN_OPEN);
        if (watch >= 0) watches_[inode] = watch;
    }
    return true;
}

void ReopenWatch::clear() {
    for (const auto& [inode, watch] : watches_) inotify_rm_watch(fd_, watch); // as above
    watches_.clear();
}

bool ReopenWatch::drain() {
    if (fd_ < 0) return false;
    // The events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) std::array<char, 4096> buffer;
    bool opened = false;
    for (;;) {
        const ssize_t n = read(fd_, buffer.data(), buffer.size());
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            // Events lost: some may have been opens.
            opened |= (event->mask & (IN_OPEN | IN_Q_OVERFLOW)) != 0;
            // Records vary in length: len counts the name bytes after the fixed part, and is 0
            // when there is no name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return opened;
}

} // namespace tarnlow::os::memory
