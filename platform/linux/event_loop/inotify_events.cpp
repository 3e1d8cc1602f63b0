#include "inotify_events.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace tarnlow::os {

void readInotifyEvents(int fd, const std::function<void(const InotifyEvent&)>& visit) {
    if (fd < 0) return;
    alignas(struct inotify_event) std::array<char, 16 * 1024> buffer;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            const char* name = buffer.data() + at + sizeof event;
            at += static_cast<ssize_t>(sizeof event + event.len);
            if (at > n) return;
            visit({event.wd, event.mask, std::string_view(name, ::strnlen(name, event.len))});
        }
    }
}

} // namespace tarnlow::os
