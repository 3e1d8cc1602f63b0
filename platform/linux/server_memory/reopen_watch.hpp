#pragma once

// Any process of the daemon's user may open /proc/DAEMON/fd/N, which opens
// the daemon's memfd anew, read the audio and close it again, holding nothing
// between its looks. The daemon and its clients never open these memfds: they
// pass them over their sockets. So an open is a reader, told by inotify
// (IN_OPEN on the memfd's inode), though not who it is. A watch keeps its
// inode alive: it is taken off when the daemon no longer holds the memfd.

#include <map>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "shared_memory.hpp"

namespace tarnlow::os::memory {

class ReopenWatch {
public:
    ReopenWatch() = default;
    ~ReopenWatch();
    ReopenWatch(const ReopenWatch&) = delete;
    ReopenWatch& operator=(const ReopenWatch&) = delete;

    // Watches the daemon's memfds (descriptor number, file), and those only.
    // False when nothing can be watched (no inotify).
    bool watch(pid_t daemon, const std::vector<std::pair<int, MemoryFile>>& memfds);
    // Watches nothing.
    void clear();
    // The descriptor to wait on (-1 before the first watch): when it is
    // readable, call drain(), which says whether a watched memfd was opened.
    int fd() const { return fd_; }
    bool drain();

private:
    int fd_ = -1;
    std::map<MemoryFile, int> watches_; // by file
};

} // namespace tarnlow::os::memory
