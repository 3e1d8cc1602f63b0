#pragma once

// Who records from an ALSA capture device, as the kernel tells it: every open
// capture substream and the processes holding it, read again only when a
// capture device was opened or closed, or at a slow look for what the device
// watch cannot see (capture_device_watch.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "capture_device_watch.hpp"
#include "capture_picture.hpp"
#include "capture_substreams.hpp"
#include "generation.hpp"

namespace tarnlow::os::alsa {

// One open capture substream.
struct KernelCapture {
    int card = -1;
    int device = -1;
    int subdevice = -1;
    std::string cardId;
    // The processes that hold it: the sound server's process alone when it
    // opened it, else its opener's process (while the opener's thread lives)
    // and every process with the device open. Empty when nobody can be named
    // (the holder is in another pid namespace, or keeps its descriptors from
    // us).
    std::vector<pid_t> processes;

    friend bool operator==(const KernelCapture&, const KernelCapture&) = default;
};

struct KernelPaths {
    std::filesystem::path asound = "/proc/asound";
    std::filesystem::path dev = "/dev/snd";
    std::filesystem::path proc = "/proc";
};

// The processes with device (a path as /proc/PID/fd links show it) open,
// found by reading every process's descriptors: the costly way, so not for
// the devices the sound server opened.
std::vector<pid_t> processesHolding(const std::filesystem::path& device, const std::filesystem::path& procRoot);

// The open substreams among substreams, with their holders; server is the
// sound server's process (0: none).
std::vector<KernelCapture> openCapture(const std::vector<CaptureSubstream>& substreams, const KernelPaths& paths,
                                       pid_t server = 0);

// What the kernel shows held beside the server, one holding for each open
// substream, under the name it is reported by when nobody can be named:
// "hw:<card id>,<device>".
std::vector<DeviceHolding> deviceHoldings(const std::vector<KernelCapture>& capture);

class KernelCaptureView {
public:
    using Clock = std::chrono::steady_clock;
    // How often /proc/asound is read although the watch told of nothing.
    static constexpr Clock::duration kSlowLook = std::chrono::seconds(10);

    // changes: bumped whenever what read() returns changes.
    explicit KernelCaptureView(Generation& changes, KernelPaths paths = {});

    // The watch's descriptor (-1 without inotify): when it is readable, call
    // drain(), which says whether a capture device was opened or closed.
    int fd() const { return watch_.fd(); }
    bool drain();

    // The open capture substreams at now, server being the sound server's
    // process (0: none); nothing when /proc/asound cannot be read (no ALSA in
    // this kernel, or no /proc). Valid until the next call.
    const std::optional<std::vector<KernelCapture>>& read(Clock::time_point now, pid_t server = 0);

private:
    Generation& changes_;
    KernelPaths paths_;
    CaptureDeviceWatch watch_;
    bool stale_ = true;
    pid_t server_ = 0;
    std::optional<Clock::time_point> readAt_;
    std::optional<std::vector<KernelCapture>> capture_;
};

} // namespace tarnlow::os::alsa
