#include "video_nodes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnlow::os::video {

std::optional<VideoCapabilities> queryCapabilities(const std::filesystem::path& node) {
    // Not blocking: a node whose driver waits at open, or a FIFO by that name.
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
        (void)::close(fd); // only read from: a failed close loses nothing
        return VideoCapabilities{};
    }
    v4l2_capability capability{};
    int result;
    do result = ::ioctl(fd, VIDIOC_QUERYCAP, &capability);
    while (result < 0 && errno == EINTR);
    (void)::close(fd); // only read from: a failed close loses nothing
    if (result < 0) return std::nullopt;
    VideoCapabilities found;
    // Drivers before Linux 3.3 tell only the whole device's capabilities.
    found.deviceCaps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
    const auto* card = reinterpret_cast<const char*>(capability.card);
    found.card = printableCard(std::string_view(card, ::strnlen(card, sizeof capability.card)));
    return found;
}

bool isCamera(const std::optional<VideoCapabilities>& capabilities) {
    return !capabilities || (capabilities->deviceCaps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE));
}

bool isVideoNodeName(std::string_view name) {
    constexpr std::string_view prefix = "video";
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string printableCard(std::string_view card) {
    std::string out;
    for (const char c : card.substr(0, 31)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

} // namespace tarnlow::os::video
