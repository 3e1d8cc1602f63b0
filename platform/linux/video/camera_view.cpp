#include "camera_view.hpp"

#include <algorithm>
#include <unordered_map>

#include "process_descriptors.hpp"

namespace tarnlow::os::video {

NodeHolders holdersByWalk(std::filesystem::path procRoot) {
    return [procRoot = std::move(procRoot)](const std::vector<std::string>& nodes) {
        std::map<std::string, std::vector<pid_t>> held;
        if (nodes.empty()) return held;
        std::unordered_map<std::string_view, std::vector<pid_t>*> wanted;
        for (const auto& node : nodes) wanted.emplace(node, &held[node]);
        forEachProcess(procRoot, [&](pid_t pid) {
            forEachDescriptor(procRoot, pid, [&](std::string_view target) {
                const auto found = wanted.find(target);
                if (found != wanted.end() && (found->second->empty() || found->second->back() != pid))
                    found->second->push_back(pid);
                return true;
            });
            return true;
        });
        for (auto& [node, pids] : held) std::sort(pids.begin(), pids.end());
        return held;
    };
}

std::string unnamedUse(const CameraDevice& device) {
    return "video:" + (device.card.empty() ? device.node : device.card);
}

KernelCameraView::KernelCameraView(Generation& changes, std::filesystem::path dev, CapabilityQuery query,
                                   NodeHolders holders)
    : changes_(changes), watch_(std::move(dev), std::move(query)), holders_(std::move(holders)) {}

bool KernelCameraView::drain() {
    const bool changed = watch_.drain();
    if (changed) stale_ = true;
    return changed;
}

const std::vector<CameraDevice>& KernelCameraView::read(Clock::time_point now, const std::vector<pid_t>& server) {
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
        held_ = nodes.empty() ? decltype(held_){} : holders_(nodes);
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
