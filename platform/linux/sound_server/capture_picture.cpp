#include "capture_picture.hpp"

namespace tarnlow::os {

std::string statedName(const StatedNames& names, const std::string& serverName) {
    for (const auto* name : {&names.appId, &names.binary, &names.applicationName, &names.streamName})
        if (!name->empty()) return *name;
    return serverName;
}

void addConnections(const ServerClient& client, pid_t server, std::vector<std::pair<pid_t, pid_t>>& connections) {
    if (client.gone || client.pid <= 0) return;
    if (client.pid != server) connections.emplace_back(server, client.pid);
    if (client.word == ServerClient::Word::Claim && client.claim.pid)
        connections.emplace_back(client.pid, *client.claim.pid);
}

void seenFromOutside(CapturePicture& picture, std::optional<SocketFile> pulse, std::optional<SocketFile> native) {
    picture.serverOutside = true;
    picture.server = 0;
    for (auto& client : picture.clients) {
        client.via = client.word == ServerClient::Word::Claim ? pulse : native;
        client.word = ServerClient::Word::Claim;
        client.pid = 0; // no pid it gives means anything here
    }
    for (auto& stream : picture.capturing) stream.server = 0;
}

} // namespace tarnlow::os
