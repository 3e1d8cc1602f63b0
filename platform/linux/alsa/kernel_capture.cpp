#include "kernel_capture.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace tarnlow::os::alsa {
namespace {

// A client number for a substream, apart from any a sound server gives: the
// process objects keep a capture apart from another by it.
std::uint64_t clientNumber(const KernelCapture& capture) {
    return (std::uint64_t{1} << 62) | (std::uint64_t(capture.card & 0xffff) << 32) |
           (std::uint64_t(capture.device & 0xffff) << 16) | std::uint64_t(capture.subdevice & 0xffff);
}

std::optional<pid_t> pidNamed(const char* name) {
    pid_t pid = 0;
    const auto end = name + std::char_traits<char>::length(name);
    const auto [at, error] = std::from_chars(name, end, pid);
    if (error != std::errc{} || at != end || pid <= 0) return std::nullopt;
    return pid;
}

bool holds(int procFd, const char* pid, const std::string& device) {
    const std::string fdDir = std::string(pid) + "/fd";
    const int dirFd = ::openat(procFd, fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false; // ended, or not ours to look into
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return false;
    }
    bool found = false;
    std::array<char, 256> target;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(dirFd, entry->d_name, target.data(), target.size());
        if (n > 0 && static_cast<std::size_t>(n) == device.size() && device.compare(0, n, target.data(), n) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

std::vector<pid_t> processesHolding(const std::filesystem::path& device, const std::filesystem::path& procRoot) {
    std::vector<pid_t> found;
    const int procFd = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return found;
    DIR* dir = ::fdopendir(procFd);
    if (!dir) {
        ::close(procFd);
        return found;
    }
    const std::string wanted = device.string();
    while (const dirent* entry = ::readdir(dir)) {
        const auto pid = pidNamed(entry->d_name);
        if (pid && holds(procFd, entry->d_name, wanted)) found.push_back(*pid);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<KernelCapture> openCapture(const std::vector<CaptureSubstream>& substreams, const KernelPaths& paths,
                                       pid_t server) {
    std::vector<KernelCapture> open;
    // Every substream of a device shares its node: look through /proc once a node.
    std::map<std::filesystem::path, std::vector<pid_t>> holding;
    for (const auto& substream : substreams) {
        if (!counts(substream.status)) continue;
        KernelCapture capture{substream.card, substream.device, substream.subdevice, substream.cardName.id, {}};
        std::optional<pid_t> opener;
        if (substream.status.owner) opener = owningProcess(*substream.status.owner, paths.proc);
        // The sound server's own device: the graph says who records from it.
        if (opener && server > 0 && *opener == server) {
            capture.processes.push_back(*opener);
            open.push_back(std::move(capture));
            continue;
        }
        // Anyone else: whoever has the device open, beside the opener. The
        // opener's thread may have ended (its descriptor lives on in its
        // process, or was handed to another), the opener may be outside our
        // pid namespace, or others may share its descriptor (alsa-lib's
        // dsnoop hands one substream to every client).
        const auto node =
            paths.dev / ("pcmC" + std::to_string(substream.card) + "D" + std::to_string(substream.device) + "c");
        auto known = holding.find(node);
        if (known == holding.end()) known = holding.emplace(node, processesHolding(node, paths.proc)).first;
        capture.processes = known->second;
        if (opener && !std::binary_search(capture.processes.begin(), capture.processes.end(), *opener)) {
            capture.processes.insert(std::lower_bound(capture.processes.begin(), capture.processes.end(), *opener),
                                     *opener);
        }
        open.push_back(std::move(capture));
    }
    return open;
}

std::vector<std::string> addKernelCapture(CapturePicture& picture, const std::vector<KernelCapture>& capture) {
    std::vector<std::string> unnamed;
    for (const auto& substream : capture) {
        if (substream.processes.empty()) {
            const std::string name = "hw:" + substream.cardId + "," + std::to_string(substream.device);
            if (std::find(unnamed.begin(), unnamed.end(), name) == unnamed.end()) unnamed.push_back(name);
            continue;
        }
        for (const pid_t process : substream.processes) {
            if (picture.server > 0 && process == picture.server) continue;
            StreamOwner owner;
            owner.kind = StreamOwner::Kind::Process;
            owner.pid = process;
            owner.client = clientNumber(substream);
            picture.capturing.push_back(std::move(owner));
        }
    }
    return unnamed;
}

KernelCaptureView::KernelCaptureView(KernelPaths paths) : paths_(std::move(paths)), watch_(paths_.dev) {}

bool KernelCaptureView::drain() {
    const bool changed = watch_.drain();
    if (changed) stale_ = true;
    return changed;
}

const std::optional<std::vector<KernelCapture>>& KernelCaptureView::read(Clock::time_point now, pid_t server) {
    // Without inotify, every look reads /proc/asound.
    if (!stale_ && readAt_ && now - *readAt_ < kSlowLook && watch_.fd() >= 0 && server == server_) return capture_;
    stale_ = false;
    server_ = server;
    readAt_ = now;
    std::optional<std::vector<KernelCapture>> capture;
    if (readable(paths_.asound)) capture = openCapture(readCaptureSubstreams(paths_.asound), paths_, server);
    if (capture != capture_) {
        capture_ = std::move(capture);
        ++version_;
    }
    return capture_;
}

} // namespace tarnlow::os::alsa
