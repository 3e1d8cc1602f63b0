#include "server_memory_view.hpp"

#include <algorithm>

#include "memory_look.hpp"

namespace tarnlow::os::memory {

void ServerMemoryView::follow(const CapturePicture* picture, SoundServer* server, ProcessFacts& facts) {
    // From inside a sandbox the server's processes and their memory are out
    // of sight.
    if (!picture || !server || !picture->sourceRuns || picture->serverOutside) {
        if (running_) stop();
        return;
    }
    server_ = server;
    if (!running_) start();
    // An open is in the one read after it, then out: held there by the
    // process objects for their moment.
    if (openedSince_ || openedSeen_) {
        openedSeen_ = std::exchange(openedSince_, false);
        changes_.bump();
    }
    // A holder that has ended is reported no more.
    if (std::erase_if(holders_, [&](pid_t pid) { return !facts.alive(pid); }) > 0) changes_.bump();
}

void ServerMemoryView::start() {
    running_ = true;
    // Not in the read that found capture starting: its line comes first.
    const auto now = Clock::now();
    const auto due = lookedAt_ ? std::max(now, *lookedAt_ + kLookEvery) : now;
    lookTimer_ = due == now ? mainLoop().soon([this] { look(false); }) : lookAbout(due - now, false);
}

void ServerMemoryView::stop() {
    running_ = false;
    lookTimer_.reset();
    confirmTimer_.reset();
    watchHandle_.reset();
    reopenWatch_.clear();
    suspects_.clear();
    // Audio that does not run cannot be read: nobody holds it now.
    if (!holders_.empty() || openedSince_ || openedSeen_) changes_.bump();
    holders_.clear();
    openedSince_ = openedSeen_ = false;
}

void ServerMemoryView::look(bool confirming) {
    if (!confirming) {
        lookedAt_ = Clock::now();
        lookTimer_ = lookAbout(kLookEvery, false);
    }
    const auto memory = server_ ? server_->sharedMemory() : std::nullopt;
    if (!memory) return;
    const auto found = lookAtMemory(*memory, confirming ? &suspects_ : nullptr);
    if (!found) return; // what was found stays, until a look can be made
    if (!confirming && reopenWatch_.watch(memory->processes.front(), found->daemonMemfds) && !watchHandle_)
        watchHandle_ = mainLoop().watchReadable(reopenWatch_.fd(), [this] {
            if (reopenWatch_.drain()) opened();
        });
    auto reported = holders_;
    const auto& unaccounted = found->unaccounted;
    if (confirming) {
        // Suspects still unaccounted for are reported.
        for (pid_t pid : suspects_)
            if (std::binary_search(unaccounted.begin(), unaccounted.end(), pid)) reported.push_back(pid);
        suspects_.clear();
    } else {
        // Those reported stay while found; the others found are suspects.
        std::erase_if(reported,
                      [&](pid_t pid) { return !std::binary_search(unaccounted.begin(), unaccounted.end(), pid); });
        suspects_.clear();
        for (pid_t pid : unaccounted)
            if (std::find(reported.begin(), reported.end(), pid) == reported.end()) suspects_.push_back(pid);
        if (!suspects_.empty()) confirmTimer_ = lookAbout(kConfirmAfter, true);
    }
    std::sort(reported.begin(), reported.end());
    reported.erase(std::unique(reported.begin(), reported.end()), reported.end());
    if (reported == holders_) return;
    holders_ = std::move(reported);
    changes_.bump();
    if (changed_) changed_();
}

EventLoop::Handle ServerMemoryView::lookAbout(Clock::duration delay, bool confirming) {
    return mainLoop().after(std::max(delay - kSlack, Clock::duration::zero()), 2 * kSlack,
                            [this, confirming] { look(confirming); });
}

void ServerMemoryView::opened() {
    openedSince_ = true;
    changes_.bump();
    if (changed_) changed_();
}

} // namespace tarnlow::os::memory
