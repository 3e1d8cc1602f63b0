#include "reopen_watch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace tarnlow::os::memory {

ReopenWatch::~ReopenWatch() {
    // Nothing is written through it: a close loses nothing.
    if (fd_ >= 0) (void)close(fd_);
}

bool ReopenWatch::watch(pid_t daemon, const std::vector<std::pair<int, MemoryFile>>& memfds) {
    if (fd_ < 0) fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    for (auto it = watches_.begin(); it != watches_.end();) {
        const bool held =
            std::any_of(memfds.begin(), memfds.end(), [&](const auto& memfd) { return memfd.second == it->first; });
        if (held) {
            ++it;
            continue;
        }
        // A watch the kernel has dropped already (its file freed) is gone either way.
        (void)inotify_rm_watch(fd_, it->second);
        it = watches_.erase(it);
    }
    const std::string fds = "/proc/" + std::to_string(daemon) + "/fd/";
    for (const auto& [number, file] : memfds) {
        if (watches_.count(file)) continue;
        // The path leads to the memfd itself; watching it opens nothing. One
        // that cannot be watched (closed since it was read) is not the daemon's.
        const int watch = inotify_add_watch(fd_, (fds + std::to_string(number)).c_str(), IN_OPEN);
        if (watch >= 0) watches_[file] = watch;
    }
    return true;
}

void ReopenWatch::clear() {
    for (const auto& [file, watch] : watches_) (void)inotify_rm_watch(fd_, watch); // as in watch()
    watches_.clear();
}

bool ReopenWatch::drain() {
    if (fd_ < 0) return false;
    alignas(inotify_event) std::array<char, 4096> buffer;
    bool opened = false;
    for (;;) {
        const ssize_t n = read(fd_, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // Drained (EAGAIN), or unreadable: what was read is what there is.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            // Events lost: some may have been opens.
            opened |= (event->mask & (IN_OPEN | IN_Q_OVERFLOW)) != 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return opened;
}

} // namespace tarnlow::os::memory
