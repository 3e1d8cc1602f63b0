#pragma once

// The events queued on an inotify descriptor, read until none is left: what
// every watch put on the loop does when its descriptor is readable.

#include <cstdint>
#include <functional>
#include <string_view>

namespace tarnlow::os {

struct InotifyEvent {
    int watch = -1;         // the watch descriptor it concerns
    std::uint32_t mask = 0; // IN_* (IN_Q_OVERFLOW: events were lost)
    std::string_view name;  // the file's name in a watched directory, else empty
};

// Calls visit with every event queued on fd (non-blocking), in order. Returns
// at once on a descriptor with nothing queued, or none (-1).
void readInotifyEvents(int fd, const std::function<void(const InotifyEvent&)>& visit);

} // namespace tarnlow::os
