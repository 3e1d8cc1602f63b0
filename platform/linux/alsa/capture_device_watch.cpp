#include "capture_device_watch.hpp"

#include <sys/inotify.h>
#include <system_error>
#include <unistd.h>

#include "inotify_events.hpp"

namespace tarnlow::os::alsa {
namespace {

// IN_ONLYDIR makes adding the watch fail when the path is not a directory, which then counts as a
// missing one.
constexpr std::uint32_t kDirectoryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Which close event comes depends on whether the file was open for writing, so both are needed.
constexpr std::uint32_t kDeviceEvents = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
constexpr std::uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

// Whether s[from, to) is one to nine decimal digits; an empty range is refused.
bool digits(const std::string& s, std::size_t from, std::size_t to) {
    if (from >= to || to - from > 9) return false;
    for (std::size_t i = from; i < to; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

} // namespace

bool CaptureDeviceWatch::isCaptureDeviceName(const std::string& name) {
    if (name.size() < 7 || name.rfind("pcmC", 0) != 0 || name.back() != 'c') return false;
    // The search starts after "pcmC". In "pcmC0D12c" the D is at 5, so the card is [4, 5) and the
    // device [6, 8), without the final c.
    const auto d = name.find('D', 4);
    return d != std::string::npos && digits(name, 4, d) && digits(name, d + 1, name.size() - 1);
}

CaptureDeviceWatch::CaptureDeviceWatch(std::filesystem::path dir) : dir_(std::move(dir)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without a descriptor all watches stay at -1, and drain() returns false at once.
    if (fd_ >= 0) watchDirectory();
}

CaptureDeviceWatch::~CaptureDeviceWatch() {
    if (fd_ >= 0) (void)::close(fd_); // the watch's own descriptor: nothing waits on it any more
}

void CaptureDeviceWatch::watchDirectory() {
    dirWatch_ = ::inotify_add_watch(fd_, dir_.c_str(), kDirectoryEvents);
    if (dirWatch_ < 0) {
        if (parentWatch_ < 0) parentWatch_ = ::inotify_add_watch(fd_, dir_.parent_path().c_str(), kParentEvents);
        return;
    }
    if (parentWatch_ >= 0) {
        // One the kernel took off already (its directory gone) fails to no harm.
        (void)::inotify_rm_watch(fd_, parentWatch_);
        parentWatch_ = -1;
    }
    // Devices made between the directory's watch and this look are added twice: the
    // kernel gives the same watch descriptor again.
    std::error_code error;
    std::filesystem::directory_iterator it(dir_, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (isCaptureDeviceName(name)) watchDevice(name);
    }
}

void CaptureDeviceWatch::watchDevice(const std::string& name) {
    const int wd = ::inotify_add_watch(fd_, (dir_ / name).c_str(), kDeviceEvents);
    // A device that is already gone gets no entry. Adding one twice writes the same key again.
    if (wd >= 0) devices_[wd] = name;
}

bool CaptureDeviceWatch::drain() {
    if (fd_ < 0) return false;
    bool changed = false;
    bool rescan = false;
    readInotifyEvents(fd_, [&](const InotifyEvent& event) {
        const std::string name(event.name);
        if (event.mask & IN_Q_OVERFLOW) {
            changed = true;
            rescan = true;
            return;
        }
        if (event.watch == parentWatch_ && parentWatch_ >= 0) {
            if (name == dir_.filename().string()) {
                rescan = true;
                changed = true;
            }
            return;
        }
        if (event.watch == dirWatch_ && dirWatch_ >= 0) {
            if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                // The whole directory went: every device with it.
                if (event.mask & IN_MOVE_SELF) (void)::inotify_rm_watch(fd_, dirWatch_); // as above: no harm
                dirWatch_ = -1;
                rescan = true;
                changed = true;
            } else if (isCaptureDeviceName(name)) {
                if (event.mask & (IN_CREATE | IN_MOVED_TO)) watchDevice(name);
                changed = true;
            }
            return;
        }
        if (const auto device = devices_.find(event.watch); device != devices_.end()) {
            if (event.mask & IN_IGNORED) {
                devices_.erase(device); // removed; the directory's event told of it
            } else {
                changed = true;
            }
        }
    });
    // After the directory came or went, or events were lost: look again at what is there.
    if (rescan) watchDirectory();
    return changed;
}

} // namespace tarnlow::os::alsa
