#include "kernel_capture.hpp"

#include <algorithm>
#include <map>

#include "process_descriptors.hpp"
#include "procfs.hpp"

namespace tarnlow::os::alsa {

std::vector<pid_t> processesHolding(const std::filesystem::path& device, const std::filesystem::path& procRoot) {
    std::vector<pid_t> found;
    const std::string wanted = device.string();
    forEachProcess(procRoot, [&](pid_t pid) {
        bool holds = false;
        forEachDescriptor(procRoot, pid, [&](std::string_view target) { return !(holds = target == wanted); });
        if (holds) found.push_back(pid);
        return true;
    });
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<KernelCapture> openCapture(const std::vector<CaptureSubstream>& substreams, const KernelPaths& paths,
                                       pid_t server) {
    std::vector<KernelCapture> open;
    // Every substream of a device shares its node: look through /proc once a node.
    std::map<std::filesystem::path, std::vector<pid_t>> holding;
    for (const auto& substream : substreams) {
        if (!substream.status.open) continue;
        KernelCapture capture{substream.card, substream.device, substream.subdevice, substream.cardId, {}};
        std::optional<pid_t> opener;
        if (substream.status.owner) opener = threadGroupOf(*substream.status.owner, paths.proc);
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

std::vector<DeviceHolding> deviceHoldings(const std::vector<KernelCapture>& capture) {
    std::vector<DeviceHolding> holdings;
    for (const auto& substream : capture)
        holdings.push_back(
            {Medium::Audio, "hw:" + substream.cardId + "," + std::to_string(substream.device), substream.processes});
    return holdings;
}

KernelCaptureView::KernelCaptureView(Generation& changes, KernelPaths paths)
    : changes_(changes), paths_(std::move(paths)), watch_(paths_.dev) {}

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
        changes_.bump();
    }
    return capture_;
}

} // namespace tarnlow::os::alsa
