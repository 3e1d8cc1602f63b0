/*
 * Turns the owners of capturing streams into the set of processes to report, and finds a name for
 * each. ProcessObjects::read asks Claims whether a pulse client is the process it says it is,
 * leaves out or reassigns streams whose process has ended, and passes the result to hold, which
 * adds processes seen a moment ago. Both set lookAgainAt_ when time alone will change the answer.
 * The facts come through ProcessFacts; KeptProcessFacts caches them and relies on a pidfd watch to
 * drop an entry when its process ends.
 */
#include "process_objects.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_set>

#include "event_loop.hpp"
#include "procfs.hpp"
#include "responsibility.hpp"
#include "unix_sockets.hpp"

namespace tarnlow::os {

namespace {

// Through syscall(2): glibc 2.36's <sys/pidfd.h> cannot be used from C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

class SystemProcessFacts final : public ProcessFacts {
public:
    std::optional<std::string> executableName(pid_t pid) override { return executableNameOf(pid); }
    std::optional<std::string> commandName(pid_t pid) override { return commandNameOf(pid); }
    pid_t responsible(pid_t pid) override { return responsibleForPid(pid); }
    std::string applicationId(pid_t pid) override { return applicationIdOf(pid); }
    std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peer) override {
        return os::connectionsBetween(pid, peer);
    }
    // A zombie still passes this test, as signal 0 reaches it until its parent has collected it.
    bool alive(pid_t pid) override { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }
};

} // namespace

ProcessFacts& systemProcessFacts() {
    static SystemProcessFacts facts;
    return facts;
}

namespace {

class MainQueueProcessEnds final : public ProcessEnds {
public:
    // The new pidfd is opened before any earlier watch on the pid is dropped, so a failure to open
    // leaves the earlier one in place. A replaced watch goes without its callback being called.
    bool watch(pid_t pid, std::function<void()> ended) override {
        int pidfd = pidfdOpen(pid);
        if (pidfd < 0) return false;
        // The loop's callback keeps the bare address, so the object is on the heap, where a rehash
        // of watched_ does not move it.
        auto watched = std::make_unique<Watched>(Watched{this, pid, pidfd, nullptr, std::move(ended)});
        watched->source = mainLoop().watchReadable(pidfd, [w = watched.get()] { onEnded(w); });
        unwatch(pid);
        watched_[pid] = std::move(watched);
        return true;
    }

    bool ended(pid_t pid) override {
        auto found = watched_.find(pid);
        if (found == watched_.end()) return false;
        // A timeout of 0 only looks and does not wait; a readable pidfd gives 1, while a poll that
        // fails gives -1 and counts as not ended.
        pollfd end{found->second->pidfd, POLLIN, 0};
        return poll(&end, 1, 0) == 1;
    }

    void unwatch(pid_t pid) override {
        auto found = watched_.find(pid);
        if (found == watched_.end()) return;
        // The source goes before the descriptor is closed, so the loop is not left with a number
        // that the system may already have given to another file.
        found->second->source.reset();
        close(found->second->pidfd);
        watched_.erase(found);
    }

private:
    struct Watched {
        MainQueueProcessEnds* owner;
        pid_t pid;
        int pidfd;
        EventLoop::Handle source;
        std::function<void()> ended;
    };

    static void onEnded(Watched* watched) {
        // Moved out first because unwatch destroys the Watched that owns it. Running it last also
        // lets the callback watch the same pid again.
        auto ended = std::move(watched->ended);
        watched->owner->unwatch(watched->pid); // watched is gone from here on
        if (ended) ended();
    }

    std::unordered_map<pid_t, std::unique_ptr<Watched>> watched_;
};

} // namespace

ProcessEnds& mainQueueProcessEnds() {
    static MainQueueProcessEnds ends;
    return ends;
}

KeptProcessFacts::~KeptProcessFacts() {
    for (const auto& [pid, kept] : kept_) ends_.unwatch(pid);
}

void KeptProcessFacts::forgetUnasked() {
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->second.asked) {
            it->second.asked = false;
            ++it;
        } else {
            ends_.unwatch(it->first);
            it = kept_.erase(it);
        }
    }
}

KeptProcessFacts::Kept* KeptProcessFacts::kept(pid_t pid) {
    if (pid <= 0) return nullptr;
    auto found = kept_.find(pid);
    if (found != kept_.end()) {
        found->second.asked = true;
        return &found->second;
    }
    // Watched first: what is read after belongs to the process watched.
    if (!ends_.watch(pid, [this, pid] {
            kept_.erase(pid);
            ++generation_;
        })) {
        ++generation_;
        return nullptr;
    }
    // Pointers to entries survive later insertions into the map, but not the erasing done by the
    // end callback or forgetUnasked.
    return &kept_.emplace(pid, Kept{}).first->second;
}

std::optional<std::string> KeptProcessFacts::executableName(pid_t pid) {
    Kept* entry = kept(pid);
    if (!entry) return source_.executableName(pid);
    if (!entry->executableName) entry->executableName = source_.executableName(pid);
    return *entry->executableName;
}

std::optional<std::string> KeptProcessFacts::commandName(pid_t pid) {
    Kept* entry = kept(pid);
    if (!entry) return source_.commandName(pid);
    if (!entry->commandName) entry->commandName = source_.commandName(pid);
    return *entry->commandName;
}

pid_t KeptProcessFacts::responsible(pid_t pid) {
    Kept* entry = kept(pid);
    if (!entry) return source_.responsible(pid);
    if (!entry->responsible) entry->responsible = source_.responsible(pid);
    return *entry->responsible;
}

std::string KeptProcessFacts::applicationId(pid_t pid) {
    Kept* entry = kept(pid);
    if (!entry) return source_.applicationId(pid);
    if (!entry->applicationId) entry->applicationId = source_.applicationId(pid);
    return *entry->applicationId;
}

std::optional<std::size_t> KeptProcessFacts::connectionsBetween(pid_t pid, pid_t peer) {
    return source_.connectionsBetween(pid, peer);
}

bool KeptProcessFacts::alive(pid_t pid) {
    if (pid <= 0) return false;
    // Watched first, so that a pid given to another process is noticed; but
    // a watched process may have ended a moment ago, before its end is read:
    // its pidfd says so, even while it is a zombie that signals still reach.
    if (kept(pid) && ends_.ended(pid)) return false;
    return source_.alive(pid);
}

// A refusal for want of data returns without a verdict, so the next call asks again; a refusal on
// the evidence is stored and reused like a success.
bool Claims::holds(const StreamOwner& owner, const std::vector<PulseClaim>& claims, ProcessFacts& facts) {
    if (!owner.claimedPid || *owner.claimedPid <= 0 || owner.claimedBinary.empty()) return false;
    const pid_t pid = *owner.claimedPid;
    if (!facts.alive(pid)) return false; // a verdict is about a process that lives
    const std::string binary = executableName(owner.claimedBinary);
    std::vector<std::uint64_t> clients;
    for (const auto& claim : claims)
        if (claim.pid == pid) clients.push_back(claim.client);
    // The client being judged counts even when claims does not list it, so at least one connection
    // is required.
    if (std::find(clients.begin(), clients.end(), owner.client) == clients.end()) clients.push_back(owner.client);
    // Sorted so that the same clients in another order still match the stored verdict.
    std::sort(clients.begin(), clients.end());

    const auto key = std::make_pair(pid, binary);
    bool holds = false;
    if (auto found = verdicts_.find(key);
        found != verdicts_.end() && found->second.pulseServer == owner.pid && found->second.clients == clients) {
        holds = found->second.holds;
    } else {
        auto name = facts.executableName(pid);
        if (!name) return false; // gone, or not readable now: no verdict
        holds = *name == binary;
        if (holds) {
            auto connections = facts.connectionsBetween(pid, owner.pid);
            if (!connections) return false;
            // If clients 7 and 9 both claim pid 420 and it has one connection to the server, 1 >=
            // 2 fails and neither is believed; with two connections both are.
            holds = *connections >= clients.size();
        }
        verdicts_[key] = Verdict{owner.pid, std::move(clients), holds};
    }
    // Remembered past the process's end, when the alive test above refuses the claim, so that read
    // can tell a departed client from one that was never believed.
    if (holds) believed_[owner.client] = pid;
    return holds;
}

void Claims::keepOnly(const std::vector<PulseClaim>& claims) {
    std::unordered_set<std::uint64_t> clients;
    std::unordered_set<pid_t> pids;
    for (const auto& claim : claims) {
        clients.insert(claim.client);
        pids.insert(claim.pid);
    }
    std::erase_if(believed_, [&](const auto& entry) { return !clients.count(entry.first); });
    std::erase_if(verdicts_, [&](const auto& entry) { return !pids.count(entry.first.first); });
}

std::map<pid_t, ProcessObject> ProcessObjects::read(const CapturePicture& picture, ProcessFacts& facts,
                                                    Clock::time_point now) {
    claims_.keepOnly(picture.pulseClaims);
    lookAgainAt_.reset();
    std::map<pid_t, ProcessObject> objects;
    std::unordered_set<std::uint64_t> stillGoing;
    std::vector<std::pair<std::uint64_t, pid_t>> seen;
    for (const auto& owner : picture.capturing) {
        // For a pulse client owner.pid is the pulse server, which stays the answer when the claim
        // is not believed.
        pid_t pid = owner.pid;
        std::string believed;
        bool ended = false;
        if (owner.kind == StreamOwner::Kind::PulseClient) {
            if (claims_.holds(owner, picture.pulseClaims, facts)) {
                pid = *owner.claimedPid;
                believed = executableName(owner.claimedBinary);
            } else {
                // A client that was its process while it lived has gone with it.
                ended = claims_.heldBefore(owner.client) && !facts.alive(*owner.claimedPid);
            }
        } else if (owner.kind == StreamOwner::Kind::Process) {
            ended = !facts.alive(pid);
        }
        if (ended) {
            // try_emplace keeps the time of the first read that found the process ended. With
            // since at 10.0 s, a read at 11.5 s leaves the stream out and asks for another at 12.0
            // s; there the difference is 2 s, no longer less than kGoingAway, and the stream is
            // reported under the server.
            auto since = goingAway_.try_emplace(owner.client, now).first->second;
            stillGoing.insert(owner.client);
            if (now - since < kGoingAway) {
                lookAgainBy(since + kGoingAway);
                continue;
            }
            // Still there: its connection outlived the process. The server carries it.
            if (owner.kind == StreamOwner::Kind::Process) pid = picture.server;
        }
        if (pid <= 0) continue;
        seen.emplace_back(owner.client, pid);
        auto [entry, added] = objects.try_emplace(pid);
        entry->second.pid = pid;
        // Several streams can share one process; the first name that is not empty is kept.
        if (entry->second.believedBinary.empty()) entry->second.believedBinary = std::move(believed);
    }
    // A client not found ended in this read loses its start time, so a later end gets the full two
    // seconds again.
    std::erase_if(goingAway_, [&](const auto& entry) { return !stillGoing.count(entry.first); });
    hold(objects, seen, facts, now);
    return objects;
}

void ProcessObjects::hold(std::map<pid_t, ProcessObject>& objects,
                          const std::vector<std::pair<std::uint64_t, pid_t>>& seen, ProcessFacts& facts,
                          Clock::time_point now) {
    // What the last read found was seen until the last time it was known to hold.
    for (auto& [key, held] : held_) {
        // stillSeen may have moved seenAt_ since the read. Seen at 5.0 s and confirmed at 8.0 s, a
        // process missing from a read at 8.2 s is held until 9.0 s, not 6.0 s.
        if (held.inLastRead) held.seen = std::max(held.seen, seenAt_);
        held.inLastRead = false;
    }
    seenAt_ = now;
    std::unordered_set<std::uint64_t> clients;
    for (const auto& [client, pid] : seen) {
        held_[{client, pid}] = Held{objects.at(pid), now, true};
        // Client 0 is no single client, so seeing it under one process must not end the hold of
        // another process kept under it.
        if (client != 0) clients.insert(client);
    }
    for (auto it = held_.begin(); it != held_.end();) {
        Held& held = it->second;
        const auto [client, pid] = it->first;
        if (held.inLastRead) {
            ++it;
            continue;
        }
        // Reported by another process now; or ended, and a process that has
        // ended is never reported.
        if (clients.count(client) || now - held.seen >= kHold || !facts.alive(pid)) {
            it = held_.erase(it);
            continue;
        }
        objects.emplace(pid, held.object);
        lookAgainBy(held.seen + kHold);
        ++it;
    }
}

// alive is asked last, as a readable name makes it needless; an empty name counts as none and
// passes on to the next choice.
std::optional<std::string> processName(const ProcessObject& process, ProcessFacts& facts) {
    if (auto name = facts.executableName(process.pid); name && !name->empty()) return *name;
    if (!process.believedBinary.empty()) return process.believedBinary;
    if (auto name = facts.commandName(process.pid); name && !name->empty()) return *name;
    // Nothing to read: a process that keeps its files from us, or one that
    // has ended since the list was read, which has no name at all.
    if (!facts.alive(process.pid)) return std::nullopt;
    return "pid " + std::to_string(process.pid);
}

} // namespace tarnlow::os
