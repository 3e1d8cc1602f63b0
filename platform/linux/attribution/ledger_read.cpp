// A read of the ledger: from what captured since the last read to the
// processes reported, by the records of their clients.

#include <set>
#include <unistd.h>

#include "client_ledger.hpp"
#include "handed_on.hpp"
#include "procfs.hpp"

namespace tarnlow::os {

struct ClientLedger::Reading {
    const CapturePicture& picture;
    Clock::time_point now;
    std::set<Source> stillGoing;                // going away still
    std::set<std::uint64_t> capturing;          // clients whose streams were read
    std::vector<std::pair<Source, pid_t>> seen; // each source under the processes it was reported as
    std::array<Reported, kMedia> reported;
    std::map<pid_t, HandedOn> handedOn; // by server: looked at once a read, and only when needed
};

std::array<Reported, kMedia> ClientLedger::read(const CapturePicture* picture, const KernelEvidence& kernel,
                                                Clock::time_point now) {
    static const CapturePicture kNoServer;
    const CapturePicture& shown = picture ? *picture : kNoServer;
    lookAgainAt_.reset();
    for (const auto& client : shown.clients) told(client, false);
    knowConnections(shown);
    Reading reading{shown, now};
    for (const auto& stream : shown.capturing) {
        const Source source{stream.client ? Source::Kind::Client : Source::Kind::Server, stream.client.value_or(0),
                            stream.medium};
        ProcessObject with{0, {}, statedNameOf(stream, shown), {}};
        if (stream.client)
            if (auto record = records_.find(*stream.client); record != records_.end())
                with.serverAppId = record->second.client.serverAppId;
        for (const pid_t pid : answering(stream, reading, with.believedBinary)) add(reading, source, pid, with);
    }
    readKernel(kernel, shown.server, reading);
    std::erase_if(goingAway_, [&](const auto& entry) { return !reading.stillGoing.count(entry.first); });
    for (auto& [number, record] : records_)
        if (!reading.capturing.count(number)) record.aliveWhileCapturing = false;
    // After the streams: a client gone since is judged by what held while it was here.
    forgetGone();
    hold(reading);
    return std::move(reading.reported);
}

// The best name the server gives a stream, for when no process here can be
// named: what its client states, else the stream's own name, else the server's.
std::string ClientLedger::statedNameOf(const CaptureStream& stream, const CapturePicture& picture) const {
    static const std::string kNone;
    if (!stream.client) return stream.name;
    auto found = records_.find(*stream.client);
    if (found == records_.end()) return statedName({kNone, kNone, kNone, stream.name}, picture.serverName);
    const ServerClient& client = found->second.client;
    return statedName({client.claim.appId, client.claim.binary, client.applicationName, stream.name},
                      picture.serverName);
}

std::vector<pid_t> ClientLedger::answering(const CaptureStream& stream, Reading& reading, std::string& believed) {
    if (!stream.client) return {stream.server};
    auto found = records_.find(*stream.client);
    // A client the server told nothing of (gone before it could be looked at) claims nothing.
    if (found == records_.end()) return {reading.picture.server};
    Record& record = found->second;
    const ServerClient& client = record.client;
    reading.capturing.insert(found->first);
    if (client.word == ServerClient::Word::Kernel) {
        if (client.pid <= 0) return {client.pid};
        if (facts_.alive(client.pid)) {
            record.aliveWhileCapturing = true;
            return {client.pid};
        }
        return ended(record, reading.picture.server, record.aliveWhenTold || record.aliveWhileCapturing, reading);
    }
    // The claim as judged while the client was connected stands, as it
    // stands for a client gone since (one that recorded for a moment), whose
    // connection nobody can check any more.
    const bool alive = client.claim.pid && facts_.alive(*client.claim.pid);
    if (record.claimHeld == true && alive) {
        believed = executableName(client.claim.binary);
        return {*client.claim.pid};
    }
    if (!client.gone) {
        auto processes = claimedProcesses(record, found->first);
        if (!processes.empty()) {
            believed = executableName(client.claim.binary);
            return processes;
        }
    }
    // A client gone before the server could say what it claims (one that
    // recorded for a moment, told of late): the process the kernel says made
    // the connection taken as it appeared, while that process lives.
    if (!client.claim.pid && record.connection && record.connection->maker) {
        const pid_t maker = *record.connection->maker;
        if (maker != client.pid && maker != getpid() && facts_.alive(maker)) return {maker};
    }
    // A client that was its process while it was here, and that process has
    // ended: the client went with it, or handed its connection on.
    const bool held = record.claimHeld == true ? !alive : record.believed && !facts_.alive(*record.believed);
    // A server outside this pid namespace has no connections here to look at.
    if (held)
        return client.pid > 0 ? ended(record, client.pid, true, reading)
                              : goingAway({Source::Kind::Client, found->first, stream.medium}, client.pid, reading);
    // A claim that failed while its process lived, and that process has ended
    // since: the connection may have been on its way to it as it was judged
    // (passed over a socket), and no read came while it held it. Who holds the
    // connection now unaccounted for is reported; nobody: the server, as for
    // any claim that failed.
    if (record.claimHeld == false && client.claim.pid && !alive && client.pid > 0)
        return ended(record, client.pid, record.aliveWhileCapturing, reading);
    return {client.pid};
}

// A stream whose client's process has ended. Its connection is judged by who
// holds it now: processes that hold the server's connections no client of
// theirs accounts for are reported, and a connection held where the tool
// cannot look goes to the server. Otherwise every open connection is a live
// client's: this one is closed or closing, and nothing can be read through
// it. A client the tool saw alive is going away, and left out for as long as
// its server takes to notice; one it never saw alive is the server's to answer
// for (its connection may have been passed on before the tool ever looked).
std::vector<pid_t> ClientLedger::ended(Record& record, pid_t server, bool seenAlive, Reading& reading) {
    if (!record.client.gone) {
        const HandedOn& handedOn = handedOnOf(server, reading);
        std::vector<pid_t> holders = handedOn.holders;
        // Seen held by a live process: once closed, it is going away.
        if (!holders.empty()) record.aliveWhileCapturing = true;
        if (handedOn.unseen) holders.push_back(server);
        if (!holders.empty()) return holders;
    }
    if (!seenAlive) return {server};
    return {};
}

// Left out for a moment, then the server's.
std::vector<pid_t> ClientLedger::goingAway(Source source, pid_t server, Reading& reading) {
    auto since = goingAway_.try_emplace(source, reading.now).first->second;
    reading.stillGoing.insert(source);
    if (reading.now - since < kGoingAway) {
        lookAgainBy(since + kGoingAway);
        return {};
    }
    return {server};
}

// Who holds the server's connections unaccounted for, by the clients each
// live process is (the kernel's word for a native client, its claim for a
// pulse client's).
const HandedOn& ClientLedger::handedOnOf(pid_t server, Reading& reading) {
    auto found = reading.handedOn.find(server);
    if (found != reading.handedOn.end()) return found->second;
    HandedOn result;
    if (auto connections = facts_.connectionHolders(server)) {
        std::vector<std::pair<pid_t, pid_t>> connected;
        for (const auto& [number, record] : records_) addConnections(record.client, reading.picture.server, connected);
        std::map<pid_t, std::size_t> clients;
        for (const auto& [to, process] : connected)
            if (to == server && process != server && facts_.alive(process)) ++clients[process];
        result = handedOnHolders(*connections, std::move(clients));
    } else {
        result.unseen = true; // nothing can be known of them: the server answers
    }
    // The servers' own processes and this one are never reported for it.
    std::erase_if(result.holders, [&](pid_t pid) {
        if (pid != server && pid != reading.picture.server && pid != getpid()) return false;
        result.unseen = true;
        return true;
    });
    return reading.handedOn.emplace(server, std::move(result)).first->second;
}

// What the kernel shows beside the server: every holder of a capture device
// but the server's own process (its capture is the graph's to judge), every
// holder of a camera (the snapshot leaves the server out where its graph
// tells who films), a device whose holders cannot be named under its own
// name, and an open of the server's memory through /proc as the server's.
void ClientLedger::readKernel(const KernelEvidence& kernel, pid_t server, Reading& reading) {
    for (const auto& device : kernel.devices) {
        auto& named = reading.reported[static_cast<std::size_t>(device.medium)].namedOnly;
        if (device.processes.empty()) {
            if (std::find(named.begin(), named.end(), device.device) == named.end()) named.push_back(device.device);
            continue;
        }
        for (const pid_t pid : device.processes)
            if (server <= 0 || pid != server || device.medium == Medium::Camera)
                readProcess(pid, device.medium, server, reading);
    }
    for (const pid_t pid : kernel.memoryHolders) readProcess(pid, Medium::Audio, server, reading);
    if (kernel.memoryOpened && server > 0) add(reading, {Source::Kind::Server, 0, Medium::Audio}, server, {});
}

// A process the kernel names: reported while it lives; one that has ended
// holds no connection to hand on, and is going away.
void ClientLedger::readProcess(pid_t pid, Medium medium, pid_t server, Reading& reading) {
    const Source source{Source::Kind::Kernel, static_cast<std::uint64_t>(pid), medium};
    if (facts_.alive(pid)) {
        add(reading, source, pid, {});
        return;
    }
    for (const pid_t other : goingAway(source, server, reading)) add(reading, source, other, {});
}

void ClientLedger::add(Reading& reading, Source source, pid_t pid, const ProcessObject& with) {
    auto& reported = reading.reported[static_cast<std::size_t>(source.medium)];
    if (pid <= 0) {
        // No process here to name (the server lies outside this pid namespace): the server's word.
        if (!with.statedName.empty()) reported.namedOnly.push_back(with.statedName);
        return;
    }
    reading.seen.emplace_back(source, pid);
    ProcessObject& object = reported.processes.try_emplace(pid).first->second;
    object.pid = pid;
    if (object.believedBinary.empty()) object.believedBinary = with.believedBinary;
    if (object.statedName.empty()) object.statedName = with.statedName;
    if (object.serverAppId.empty()) object.serverAppId = with.serverAppId;
}

// Adds the processes held from earlier reads.
void ClientLedger::hold(Reading& reading) {
    // What the last read found was seen until the last time it was known to hold.
    for (auto& [key, held] : held_) {
        if (held.inLastRead) held.seen = std::max(held.seen, seenAt_);
        held.inLastRead = false;
    }
    seenAt_ = reading.now;
    std::set<Source> sources;
    for (const auto& [source, pid] : reading.seen) {
        const auto& processes = reading.reported[static_cast<std::size_t>(source.medium)].processes;
        held_[{source, pid}] = Held{processes.at(pid), reading.now, true};
        if (source.kind != Source::Kind::Server) sources.insert(source);
    }
    for (auto it = held_.begin(); it != held_.end();) {
        Held& held = it->second;
        const auto& [source, pid] = it->first;
        if (held.inLastRead) {
            ++it;
            continue;
        }
        // Reported by another process now; or ended, and a process that has
        // ended is never reported.
        if (sources.count(source) || reading.now - held.seen >= kHold || !facts_.alive(pid)) {
            it = held_.erase(it);
            continue;
        }
        reading.reported[static_cast<std::size_t>(source.medium)].processes.emplace(pid, held.object);
        lookAgainBy(held.seen + kHold);
        ++it;
    }
}

} // namespace tarnlow::os
