#pragma once

// Tells of opens and closes of ALSA capture devices (/dev/snd/pcmC<card>D<device>c),
// so that the kernel's view (capture_substreams.hpp) is read again only when
// something may have changed, not at every look.
//
// One inotify descriptor: the directory is watched for devices that come and
// go (a card plugged in or removed), each capture device for IN_OPEN and
// IN_CLOSE_*. Put fd() into any event loop; when it is readable, call drain().
//
// What inotify cannot see, and what covers it:
// - a device opened before the watch was set up, or a descriptor inherited or
//   passed over a socket (no new open): read /proc/asound once at start;
// - an open through another /dev (a container's own devtmpfs mount or a device
//   node made elsewhere with mknod): inotify watches inodes, not devices; only
//   the periodic read of /proc/asound sees those;
// - a change of state of an open device (PREPARED to RUNNING): none is needed,
//   since an open device counts whatever its state;
// - events lost when the queue overflows: drain() then says "changed".
// A caller therefore still reads /proc/asound at its slow periodic look.

#include <filesystem>
#include <map>
#include <string>

namespace tarnlow::os::alsa {

class CaptureDeviceWatch {
public:
    // Watches dir (normally /dev/snd). When dir does not exist yet (no sound
    // card so far), its parent is watched until it appears.
    explicit CaptureDeviceWatch(std::filesystem::path dir = "/dev/snd");
    ~CaptureDeviceWatch();
    CaptureDeviceWatch(const CaptureDeviceWatch&) = delete;
    CaptureDeviceWatch& operator=(const CaptureDeviceWatch&) = delete;

    // The inotify descriptor (non-blocking, close-on-exec), or -1 when inotify
    // is unavailable: then the caller has only its periodic reads.
    int fd() const { return fd_; }

    // Reads every pending event; true when any concerned a capture device (an
    // open, a close, one added or removed, the directory itself coming or
    // going) or events were lost.
    bool drain();

    // Whether name is a capture device's node name: pcmC<digits>D<digits>c.
    static bool isCaptureDeviceName(const std::string& name);

private:
    void watchDirectory();
    void watchDevice(const std::string& name);

    std::filesystem::path dir_;
    int fd_ = -1;
    int dirWatch_ = -1;                  // on dir_, or -1
    int parentWatch_ = -1;               // on dir_'s parent while dir_ is missing, or -1
    std::map<int, std::string> devices_; // watch descriptor -> device node name
};

} // namespace tarnlow::os::alsa
