#pragma once

// A server's picture as its rules' tests compare it: each capturing stream
// joined with what the picture says of its client, and the clients' claims
// and connections.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture_picture.hpp"

namespace tarnlow::os::testing {

// The owner of one capturing stream.
struct StreamOwner {
    enum class Kind {
        Process,     // a client whose pid the kernel told the server
        PulseClient, // a client whose pid is only what it claims
        Server,      // the sound server itself
    };
    Kind kind = Kind::Process;
    pid_t pid = 0;                   // Process: its pid; PulseClient: its pulse server's; Server: the server's
    std::uint64_t client = 0;        // 0: none
    std::optional<pid_t> claimedPid; // PulseClient: what it says its pid is
    std::string claimedBinary;
    std::string claimedAppId; // PulseClient: what it says its sandbox's app id is
    std::string serverAppId;
    std::string statedName;
    std::optional<SocketFile> via;
    bool gone = false;

    friend bool operator==(const StreamOwner&, const StreamOwner&) = default;
};

inline std::vector<StreamOwner> ownersOf(const CapturePicture& picture) {
    static const std::string kNone;
    std::vector<StreamOwner> owners;
    for (const auto& stream : picture.capturing) {
        StreamOwner owner;
        const auto client = std::find_if(picture.clients.begin(), picture.clients.end(),
                                         [&](const ServerClient& c) { return stream.client == c.number; });
        if (!stream.client || client == picture.clients.end()) {
            owner.kind = stream.client ? StreamOwner::Kind::PulseClient : StreamOwner::Kind::Server;
            owner.pid = stream.client ? picture.server : stream.server;
            owner.client = stream.client.value_or(0);
            owner.statedName =
                stream.client ? statedName({kNone, kNone, kNone, stream.name}, picture.serverName) : stream.name;
            owners.push_back(std::move(owner));
            continue;
        }
        const bool claims = client->word == ServerClient::Word::Claim;
        owner.kind = claims ? StreamOwner::Kind::PulseClient : StreamOwner::Kind::Process;
        owner.pid = client->pid;
        owner.client = client->number;
        if (claims) owner.claimedPid = client->claim.pid;
        owner.claimedBinary = client->claim.binary;
        if (claims) owner.claimedAppId = client->claim.appId;
        owner.serverAppId = client->serverAppId;
        owner.statedName = statedName({client->claim.appId, client->claim.binary, client->applicationName, stream.name},
                                      picture.serverName);
        owner.via = client->via;
        owner.gone = client->gone;
        owners.push_back(std::move(owner));
    }
    return owners;
}

// A connected client claiming a pid.
struct PulseClaim {
    std::uint64_t client = 0;
    pid_t pid = 0;
    std::string binary;
    std::string appId;
    friend bool operator==(const PulseClaim&, const PulseClaim&) = default;
};

inline std::vector<PulseClaim> claimsOf(const CapturePicture& picture) {
    std::vector<PulseClaim> claims;
    for (const auto& client : picture.clients)
        if (!client.gone && client.word == ServerClient::Word::Claim && client.claim.pid)
            claims.push_back({client.number, *client.claim.pid, client.claim.binary, client.claim.appId});
    return claims;
}

inline std::vector<std::pair<pid_t, pid_t>> connectionsOf(const CapturePicture& picture) {
    std::vector<std::pair<pid_t, pid_t>> connections;
    for (const auto& client : picture.clients) addConnections(client, picture.server, connections);
    std::sort(connections.begin(), connections.end());
    return connections;
}

} // namespace tarnlow::os::testing
