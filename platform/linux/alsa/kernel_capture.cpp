#include "kernel_capture.hpp"

#include <algorithm>
#include <map>

namespace tarnlow::os::alsa {

namespace {

// A capture device's node, as /proc/PID/fd links show it.
std::string nodeOf(const CaptureSubstream& substream, const KernelPaths& paths) {
    return (paths.dev / ("pcmC" + std::to_string(substream.card) + "D" + std::to_string(substream.device) + "c"))
        .string();
}

} // namespace

std::vector<KernelCapture> openCapture(const std::vector<CaptureSubstream>& substreams, const KernelPaths& paths,
                                       ProcessFacts& facts, pid_t server) {
    std::vector<KernelCapture> open;
    std::vector<std::optional<pid_t>> openers;
    std::vector<std::string> nodes; // the devices whose holders are to be found
    for (const auto& substream : substreams) {
        if (!substream.status.open) continue;
        open.push_back({substream.card, substream.device, substream.subdevice, substream.cardId, {}});
        std::optional<pid_t> opener;
        if (substream.status.owner) opener = facts.threadGroup(*substream.status.owner);
        openers.push_back(opener);
        // The sound server's own device: the graph says who records from it.
        if (opener && server > 0 && *opener == server) continue;
        if (auto node = nodeOf(substream, paths); std::find(nodes.begin(), nodes.end(), node) == nodes.end())
            nodes.push_back(std::move(node));
    }
    // Every substream of a device shares its node: one pass over /proc for them all.
    const DeviceHolders holding = facts.deviceHolders(nodes);
    std::size_t at = 0;
    for (const auto& substream : substreams) {
        if (!substream.status.open) continue;
        KernelCapture& capture = open[at];
        const std::optional<pid_t> opener = openers[at++];
        if (opener && server > 0 && *opener == server) {
            capture.processes.push_back(*opener);
            continue;
        }
        // Anyone else: whoever has the device open, beside the opener. The
        // opener's thread may have ended (its descriptor lives on in its
        // process, or was handed to another), the opener may be outside our
        // pid namespace, or others may share its descriptor (alsa-lib's
        // dsnoop hands one substream to every client).
        if (auto known = holding.find(nodeOf(substream, paths)); known != holding.end())
            capture.processes = known->second;
        if (opener && !std::binary_search(capture.processes.begin(), capture.processes.end(), *opener)) {
            capture.processes.insert(std::lower_bound(capture.processes.begin(), capture.processes.end(), *opener),
                                     *opener);
        }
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

KernelCaptureView::KernelCaptureView(ProcessFacts& facts, Generation& changes, KernelPaths paths)
    : facts_(facts), changes_(changes), paths_(std::move(paths)), watch_(paths_.dev) {}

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
    if (readable(paths_.asound)) capture = openCapture(readCaptureSubstreams(paths_.asound), paths_, facts_, server);
    if (capture != capture_) {
        capture_ = std::move(capture);
        changes_.bump();
    }
    return capture_;
}

} // namespace tarnlow::os::alsa
