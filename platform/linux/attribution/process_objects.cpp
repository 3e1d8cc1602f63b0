#include "process_objects.hpp"

#include <unordered_set>

#include "procfs.hpp"

namespace tarnlow::os {

std::map<pid_t, ProcessObject> ProcessObjects::read(const CapturePicture& picture, ProcessFacts& facts,
                                                    Clock::time_point now) {
    claims_.keepOnly(picture.pulseClaims);
    lookAgainAt_.reset();
    statedOnly_.clear();
    std::map<pid_t, ProcessObject> objects;
    std::unordered_set<std::uint64_t> stillGoing;
    std::vector<std::pair<std::uint64_t, pid_t>> seen;
    for (const auto& owner : picture.capturing) {
        std::vector<pid_t> pids{owner.pid};
        std::string believed;
        bool ended = false;
        if (owner.kind == StreamOwner::Kind::PulseClient) {
            if (auto processes = claims_.processesOf(owner, picture.pulseClaims, facts); !processes.empty()) {
                pids = std::move(processes);
                believed = executableName(owner.claimedBinary);
            } else {
                // A client that was its process while it lived has gone with it.
                ended = claims_.believedEnded(owner.client, facts);
            }
        } else if (owner.kind == StreamOwner::Kind::Process) {
            ended = !facts.alive(owner.pid);
        }
        if (ended) {
            auto since = goingAway_.try_emplace(owner.client, now).first->second;
            stillGoing.insert(owner.client);
            if (now - since < kGoingAway) {
                lookAgainBy(since + kGoingAway);
                continue;
            }
            // Still there: its connection outlived the process. The server carries it.
            if (owner.kind == StreamOwner::Kind::Process) pids = {picture.server};
        }
        for (const pid_t pid : pids) add(objects, seen, pid, owner, believed);
    }
    std::erase_if(goingAway_, [&](const auto& entry) { return !stillGoing.count(entry.first); });
    hold(objects, seen, facts, now);
    return objects;
}

void ProcessObjects::add(std::map<pid_t, ProcessObject>& objects, std::vector<std::pair<std::uint64_t, pid_t>>& seen,
                         pid_t pid, const StreamOwner& owner, const std::string& believed) {
    if (pid <= 0) {
        // No process here to name (the server lies outside this pid namespace): the server's word.
        if (!owner.statedName.empty()) statedOnly_.push_back(owner.statedName);
        return;
    }
    seen.emplace_back(owner.client, pid);
    auto [entry, added] = objects.try_emplace(pid);
    ProcessObject& object = entry->second;
    object.pid = pid;
    if (object.believedBinary.empty()) object.believedBinary = believed;
    if (object.statedName.empty()) object.statedName = owner.statedName;
    if (object.serverAppId.empty()) object.serverAppId = owner.serverAppId;
}

void ProcessObjects::hold(std::map<pid_t, ProcessObject>& objects,
                          const std::vector<std::pair<std::uint64_t, pid_t>>& seen, ProcessFacts& facts,
                          Clock::time_point now) {
    // What the last read found was seen until the last time it was known to hold.
    for (auto& [key, held] : held_) {
        if (held.inLastRead) held.seen = std::max(held.seen, seenAt_);
        held.inLastRead = false;
    }
    seenAt_ = now;
    std::unordered_set<std::uint64_t> clients;
    for (const auto& [client, pid] : seen) {
        held_[{client, pid}] = Held{objects.at(pid), now, true};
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

} // namespace tarnlow::os
