#include "camera_view.hpp"

#include <algorithm>

namespace tarnlow::os::video {

std::string unnamedUse(const CameraDevice& device) {
    return "video:" + (device.card.empty() ? device.node : device.card);
}

KernelCameraView::KernelCameraView(Generation& changes, std::filesystem::path dev, CapabilityQuery query)
    : changes_(changes), watch_(std::move(dev), std::move(query)) {}

bool KernelCameraView::drain() {
    const bool changed = watch_.drain();
    if (changed) stale_ = true;
    return changed;
}

const std::vector<CameraDevice>& KernelCameraView::read(Clock::time_point now, ProcessFacts& facts,
                                                        const std::vector<pid_t>& server) {
    // Without inotify, every look reads /dev and the holders again.
    if (watch_.fd() < 0) {
        watch_.rescan();
        stale_ = true;
    }
    drain();
    if (stale_ || !readAt_ || now - *readAt_ >= kSlowLook) {
        stale_ = false;
        readAt_ = now;
        std::vector<std::string> nodes;
        for (const auto& [name, node] : watch_.nodes())
            if (node.camera) nodes.push_back((watch_.dir() / name).string());
        held_ = nodes.empty() ? DeviceHolders{} : facts.deviceHolders(nodes);
    }
    std::vector<CameraDevice> cameras;
    for (const auto& [name, node] : watch_.nodes()) {
        if (!node.camera) continue;
        CameraDevice camera{(watch_.dir() / name).string(), node.capabilities ? node.capabilities->card : "", {}};
        const auto held = held_.find(camera.node);
        if (held != held_.end()) {
            for (const pid_t pid : held->second)
                if (std::find(server.begin(), server.end(), pid) == server.end()) camera.holders.push_back(pid);
        }
        if (node.opens > 0 && (held == held_.end() || held->second.empty())) {
            const auto since = unnamedSince_.emplace(camera.node, now).first->second;
            camera.heldUnnamed = now - since >= kUnnamedAfter;
            if (!camera.heldUnnamed) stale_ = true; // looked at again at the next read
        } else {
            unnamedSince_.erase(camera.node);
        }
        cameras.push_back(std::move(camera));
    }
    for (auto it = unnamedSince_.begin(); it != unnamedSince_.end();) {
        const bool camera =
            std::any_of(cameras.begin(), cameras.end(), [&](const auto& c) { return c.node == it->first; });
        it = camera ? std::next(it) : unnamedSince_.erase(it);
    }
    if (cameras != cameras_) {
        cameras_ = std::move(cameras);
        changes_.bump();
    }
    return cameras_;
}

} // namespace tarnlow::os::video
