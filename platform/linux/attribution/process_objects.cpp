#include "process_objects.hpp"

#include <unordered_set>

#include "procfs.hpp"

namespace tarnlow::os {

std::map<pid_t, ProcessObject> ProcessObjects::read(const CapturePicture& picture, ProcessFacts& facts,
                                                    Clock::time_point now) {
    claims_.keepOnly(picture.pulseClaims);
    lookAgainAt_.reset();
    std::map<pid_t, ProcessObject> objects;
    std::unordered_set<std::uint64_t> stillGoing;
    std::vector<std::pair<std::uint64_t, pid_t>> seen;
    for (const auto& owner : picture.capturing) {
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
        if (entry->second.believedBinary.empty()) entry->second.believedBinary = std::move(believed);
    }
    std::erase_if(goingAway_, [&](const auto& entry) { return !stillGoing.count(entry.first); });
    hold(objects, seen, facts, now);
    return objects;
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
