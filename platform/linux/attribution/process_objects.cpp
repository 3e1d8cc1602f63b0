#include "process_objects.hpp"

#include <unistd.h>
#include <unordered_set>

#include "handed_on.hpp"
#include "procfs.hpp"

namespace tarnlow::os {

std::map<pid_t, ProcessObject> ProcessObjects::read(const CapturePicture& picture, ProcessFacts& facts,
                                                    Clock::time_point now) {
    lookAgainAt_.reset();
    statedOnly_.clear();
    std::map<pid_t, ProcessObject> objects;
    Reading reading{picture, facts, now};
    std::vector<std::pair<std::uint64_t, pid_t>> seen;
    for (const auto& owner : picture.capturing) {
        std::string believed;
        for (const pid_t pid : answering(owner, reading, believed)) add(objects, seen, pid, owner, believed);
    }
    std::erase_if(goingAway_, [&](const auto& entry) { return !reading.stillGoing.count(entry.first); });
    std::erase_if(seenAlive_, [&](std::uint64_t client) { return !reading.capturing.count(client); });
    // After the owners: a client gone since is judged by what held while it was here.
    claims_.keepOnly(picture.pulseClaims);
    hold(objects, seen, facts, now);
    return objects;
}

std::vector<pid_t> ProcessObjects::answering(const StreamOwner& owner, Reading& reading, std::string& believed) {
    ProcessFacts& facts = reading.facts;
    reading.capturing.insert(owner.client);
    if (owner.kind == StreamOwner::Kind::Process && owner.pid > 0) {
        if (facts.alive(owner.pid)) {
            seenAlive_.insert(owner.client);
            return {owner.pid};
        }
        // A device's holder has no connection to hand on: it is going away.
        if (isSubstreamClientNumber(owner.client)) return goingAway(owner, reading.picture.server, reading);
        return ended(owner, reading.picture.server, owner.seenWhileOpen || seenAlive_.count(owner.client), reading);
    }
    if (owner.kind != StreamOwner::Kind::PulseClient) return {owner.pid};
    // The claim as judged while the client was connected stands, as it
    // stands for a client gone since (one that recorded for a moment), whose
    // connection nobody can check any more.
    const bool alive = owner.claimedPid && facts.alive(*owner.claimedPid);
    if (owner.seenWhileOpen && alive) {
        believed = executableName(owner.claimedBinary);
        return {*owner.claimedPid};
    }
    if (!owner.gone) {
        auto processes = claims_.processesOf(owner, reading.picture.pulseClaims, facts);
        if (!processes.empty()) {
            believed = executableName(owner.claimedBinary);
            return processes;
        }
    }
    // A client that was its process while it was here, and that process has
    // ended: the client went with it, or handed its connection on.
    const bool held = owner.seenWhileOpen ? !alive : claims_.believedEnded(owner.client, facts);
    // A server outside this pid namespace has no connections here to look at.
    if (held) return owner.pid > 0 ? ended(owner, owner.pid, true, reading) : goingAway(owner, owner.pid, reading);
    return {owner.pid};
}

// A stream whose client's process has ended. Its connection is judged by who
// holds it now: processes that hold the server's connections no client of
// theirs accounts for are reported, and a connection held where the tool
// cannot look goes to the server. Otherwise every open connection is a live
// client's: this one is closed or closing, and nothing can be read through
// it. A client the tool saw alive is going away, and left out for as long as
// its server takes to notice; one it never saw alive is the server's to answer
// for (its connection may have been passed on before the tool ever looked).
std::vector<pid_t> ProcessObjects::ended(const StreamOwner& owner, pid_t server, bool seenAlive, Reading& reading) {
    if (!owner.gone) {
        const HandedOn& handedOn = reading.handedOn(server);
        std::vector<pid_t> holders = handedOn.holders;
        // Seen held by a live process: once closed, it is going away.
        if (!holders.empty()) seenAlive_.insert(owner.client);
        if (handedOn.unseen) holders.push_back(server);
        if (!holders.empty()) return holders;
    }
    if (!seenAlive) return {server};
    return {};
}

// Left out for a moment, then the server's.
std::vector<pid_t> ProcessObjects::goingAway(const StreamOwner& owner, pid_t server, Reading& reading) {
    auto since = goingAway_.try_emplace(owner.client, reading.now).first->second;
    reading.stillGoing.insert(owner.client);
    if (reading.now - since < kGoingAway) {
        lookAgainBy(since + kGoingAway);
        return {};
    }
    return {server};
}

const HandedOn& ProcessObjects::Reading::handedOn(pid_t server) {
    auto found = handedOn_.find(server);
    if (found != handedOn_.end()) return found->second;
    HandedOn result;
    if (auto connections = facts.connectionHolders(server)) {
        std::map<pid_t, std::size_t> clients;
        for (const auto& [to, process] : picture.connected)
            if (to == server && process != server && facts.alive(process)) ++clients[process];
        result = unaccountedHolders(*connections, std::move(clients));
    } else {
        result.unseen = true; // nothing can be known of them: the server answers
    }
    // The servers' own processes and this one are never reported for it.
    std::erase_if(result.holders, [&](pid_t pid) {
        if (pid != server && pid != picture.server && pid != getpid()) return false;
        result.unseen = true;
        return true;
    });
    return handedOn_.emplace(server, std::move(result)).first->second;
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
