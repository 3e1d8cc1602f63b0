#pragma once

// A client ledger fed by hand: clients and their streams as a server's
// picture shows them, the kernel's facts played by a fake.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client_ledger.hpp"
#include "fake_process_facts.hpp"

namespace tarnlow::os::testing {

// A client whose pid the kernel told the server.
inline ServerClient native(std::uint64_t number, pid_t pid) { return {number, ServerClient::Word::Kernel, pid}; }
// A client that only claims its pid, connected to server (a pulse server; 0:
// one outside this pid namespace).
inline ServerClient claiming(std::uint64_t number, pid_t server, std::optional<pid_t> claimed, std::string binary,
                             std::string appId = "") {
    return {number, ServerClient::Word::Claim, server, {claimed, std::move(binary), std::move(appId)}};
}

// A picture of these clients, the first ones capturing (a stream each).
inline CapturePicture picture(std::vector<ServerClient> clients, std::size_t capturing, pid_t server = 0) {
    CapturePicture shown;
    shown.server = server;
    shown.serverName = "pipewire";
    for (std::size_t i = 0; i < capturing && i < clients.size(); ++i)
        shown.capturing.push_back({Medium::Audio, clients[i].number, 0, ""});
    shown.clients = std::move(clients);
    return shown;
}

inline CaptureStream serverStream(pid_t server) { return {Medium::Audio, std::nullopt, server, "pipewire"}; }

struct Ledger {
    using Clock = ClientLedger::Clock;
    fakes::FakeFacts facts;
    Generation changes;
    ClientLedger ledger{facts, changes};

    std::map<pid_t, ProcessObject> objects(const CapturePicture& shown, Clock::time_point now = Clock::now(),
                                           const KernelEvidence& kernel = {}) {
        return ledger.read(&shown, kernel, now)[static_cast<std::size_t>(Medium::Audio)].processes;
    }
    std::vector<pid_t> read(const CapturePicture& shown, Clock::time_point now = Clock::now(),
                            const KernelEvidence& kernel = {}) {
        std::vector<pid_t> pids;
        for (const auto& [pid, object] : objects(shown, now, kernel)) pids.push_back(pid);
        return pids;
    }
};

} // namespace tarnlow::os::testing
