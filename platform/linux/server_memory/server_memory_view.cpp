#include "server_memory_view.hpp"

#include <algorithm>
#include <utility>

namespace tarnlow::os::memory {

namespace {

bool contains(const std::vector<pid_t>& sorted, pid_t pid) {
    return std::binary_search(sorted.begin(), sorted.end(), pid);
}

} // namespace

void ServerMemoryView::follow(const CapturePicture* picture, SoundServer* server, ProcessFacts& facts) {
    // From inside a sandbox the server's processes and their memory are out
    // of sight.
    if (!picture || !server || !picture->sourceRuns || picture->serverOutside) {
        if (running_) stop();
        return;
    }
    server_ = server;
    facts_ = &facts;
    if (!running_) start();
    // The accounts change only with the picture, which bumps the generation.
    if (changes_.value() != followedAt_) followAccounts(*picture);
    followedAt_ = changes_.value();
    // An open is in the one read after it, then out: held there by the
    // process objects for their moment.
    if (openedSince_ || openedSeen_) {
        openedSeen_ = std::exchange(openedSince_, false);
        changes_.bump();
    }
    // A holder that has ended is reported no more.
    if (std::erase_if(holders_, [&](pid_t pid) { return !facts.alive(pid); }) > 0) changes_.bump();
    // What is due now is looked at in this read, in its one look at the kernel.
    // The daemon's memory grows and shrinks with what the server tells of: it
    // is read again when the server has told something since, or when holders
    // are reported.
    const auto now = Clock::now();
    if (everyDue_ && now >= *everyDue_)
        look(Kind::Every, false);
    else if (now >= reportedDue_ && (changes_.value() != daemonReadAt_ || !holders_.empty()))
        look(Kind::Reported, false);
}

void ServerMemoryView::start() {
    running_ = true;
    // Not in the read that found capture starting: its line comes first, and
    // the clients that come and go with it are told of before the long look
    // holds the loop (one that records for a moment is named by its
    // connection only while the server still holds it).
    const auto now = Clock::now();
    const auto soonest = now + kFirstLookAfter;
    const auto due = lookedAtEvery_ ? std::max(soonest, *lookedAtEvery_ + kLookEvery) : soonest;
    startTimer_ = mainLoop().after(due - now, [this] { look(Kind::Every, true); });
    reportedDue_ = due + kLookEvery;
}

void ServerMemoryView::stop() {
    running_ = false;
    startTimer_.reset();
    confirmTimer_.reset();
    departureTimer_.reset();
    watchHandle_.reset();
    reopenWatch_.clear();
    known_.clear();
    suspects_.clear();
    departures_.clear();
    started_.clear();
    everyDue_.reset();
    earlier_ = {};
    followedAt_ = daemonReadAt_ = 0;
    // Audio that does not run cannot be read: nobody holds it now.
    if (!holders_.empty() || openedSince_ || openedSeen_) changes_.bump();
    holders_.clear();
    openedSince_ = openedSeen_ = false;
}

void ServerMemoryView::followAccounts(const CapturePicture& picture) {
    const auto memory = server_->sharedMemory();
    if (!memory) return;
    const Accounts now = accountsOf(picture, *memory);
    Accounts before;
    for (const auto& [pid, known] : known_) before.emplace(pid, known.account);
    const auto due = Clock::now() + kSettle;
    for (pid_t pid : departedFrom(before, now)) {
        departures_.try_emplace(pid, due);
        if (const auto started = known_.at(pid).started) started_[pid] = *started;
    }
    std::map<pid_t, Known> next;
    for (const auto& [pid, account] : now) {
        const auto found = known_.find(pid);
        // When it started, read while it lives: after a departure it may not.
        next[pid] = {account, found != known_.end() ? found->second.started : facts_->startTime(pid)};
    }
    known_ = std::move(next);
    arm(departureTimer_, departures_, Kind::Departures);
}

void ServerMemoryView::look(Kind kind, bool notify) {
    const auto now = Clock::now();
    if (kind == Kind::Every) {
        startTimer_.reset();
        lookedAtEvery_ = now;
        everyDue_ = now + kFullLookEvery;
    }
    if (kind == Kind::Every || kind == Kind::Reported) {
        reportedDue_ = now + kLookEvery;
        daemonReadAt_ = changes_.value();
    }
    const auto memory = server_ ? server_->sharedMemory() : std::nullopt;
    if (!memory || !facts_) return;
    const FactsLook once(*facts_);
    const auto only = toLookAt(kind, now);
    const auto found = kind == Kind::Every ? lookAtMemory(*facts_, *memory, nullptr, &earlier_)
                                           : lookAtMemory(*facts_, *memory, &only);
    if (!found) return; // what was found stays, until a look can be made
    if ((kind == Kind::Every || kind == Kind::Reported) &&
        reopenWatch_.watch(memory->processes.front(), found->daemonMemfds) && !watchHandle_)
        watchHandle_ = mainLoop().watchReadable(reopenWatch_.fd(), [this] {
            if (reopenWatch_.drain()) opened();
        });
    const auto before = holders_;
    learn(kind, *found, only, now);
    arm(confirmTimer_, suspects_, Kind::Confirm);
    if (holders_ == before) return;
    changes_.bump();
    if (notify && changed_) changed_();
}

std::vector<pid_t> ServerMemoryView::toLookAt(Kind kind, Clock::time_point now) {
    std::vector<pid_t> only;
    if (kind == Kind::Reported) only = holders_;
    const auto takeDue = [&](std::map<pid_t, Clock::time_point>& due, auto add) {
        for (auto it = due.begin(); it != due.end();) {
            if (it->second > now) {
                ++it;
                continue;
            }
            add(it->first);
            it = due.erase(it);
        }
    };
    if (kind == Kind::Confirm) takeDue(suspects_, [&](pid_t pid) { only.push_back(pid); });
    if (kind == Kind::Departures) {
        takeDue(departures_, [&](pid_t pid) {
            const auto started = started_.find(pid);
            const auto since = started == started_.end() ? std::nullopt : std::optional(started->second);
            for (pid_t candidate : departureCandidates(*facts_, pid, since)) only.push_back(candidate);
            started_.erase(pid);
        });
        arm(departureTimer_, departures_, Kind::Departures);
    }
    std::sort(only.begin(), only.end());
    only.erase(std::unique(only.begin(), only.end()), only.end());
    return only;
}

void ServerMemoryView::learn(Kind kind, const MemoryLook& found, const std::vector<pid_t>& only,
                             Clock::time_point now) {
    const auto& unaccounted = found.unaccounted;
    auto reported = holders_;
    // Those reported stay while a look that looked at them finds them.
    std::erase_if(reported, [&](pid_t pid) {
        return (kind == Kind::Every || contains(only, pid)) && !contains(unaccounted, pid);
    });
    if (kind == Kind::Confirm) {
        // Suspects still unaccounted for are reported.
        for (pid_t pid : only)
            if (contains(unaccounted, pid)) reported.push_back(pid);
    } else if (kind != Kind::Reported) {
        // The others found are suspects, to be looked at again.
        const auto due = now + (kind == Kind::Every ? kConfirmAfter : kConfirmDeparture);
        for (pid_t pid : unaccounted) {
            if (std::find(reported.begin(), reported.end(), pid) != reported.end()) continue;
            auto [suspect, added] = suspects_.try_emplace(pid, due);
            if (!added) suspect->second = std::min(suspect->second, due);
        }
    }
    std::sort(reported.begin(), reported.end());
    reported.erase(std::unique(reported.begin(), reported.end()), reported.end());
    holders_ = std::move(reported);
}

void ServerMemoryView::arm(EventLoop::Handle& timer, const std::map<pid_t, Clock::time_point>& due, Kind kind) {
    if (due.empty()) {
        timer.reset();
        return;
    }
    auto first = due.begin()->second;
    for (const auto& [pid, at] : due) first = std::min(first, at);
    timer = mainLoop().after(first - Clock::now(), [this, kind] { look(kind, true); });
}

void ServerMemoryView::opened() {
    openedSince_ = true;
    changes_.bump();
    // Whoever opened it may keep it: every process is looked at in a read
    // soon, though not more often than kLookEvery.
    if (everyDue_ && lookedAtEvery_) everyDue_ = std::min(*everyDue_, *lookedAtEvery_ + kLookEvery);
    if (changed_) changed_();
}

} // namespace tarnlow::os::memory
