// PipeWire as a sound server: the graph the connection keeps, read by the
// graph's rules, with the server's processes known by their sockets.

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client_events.hpp"
#include "debug_reason.hpp"
#include "pipewire_connection.hpp"
#include "pipewire_library.hpp"
#include "pulse_front_end.hpp"
#include "sound_server.hpp"
#include "unix_sockets.hpp"

namespace tarnlow::os {

namespace {

class PipeWireServer final : public SoundServer {
public:
    PipeWireServer(ClientEvents& events, Generation& changes, PulseModules pulseModules)
        : events_(events), changes_(changes), pulseModules_(std::move(pulseModules)), connection_(changes) {
        connection_.setClientHandler(
            [this](PipeWireConnection::ClientNews news, const PwClient& client) { tell(news, client); });
    }

    bool refresh() { return connection_.refresh(kAnswerTimeout); }

    const CapturePicture* capturePicture() override {
        outdated_ = false;
        if (!connection_.refresh(kAnswerTimeout)) return nullptr;
        // Nothing changed since the last picture (the graph changes the one
        // generation too): the same picture.
        if (picture_ && changes_.value() == pictureAt_) return &*picture_;
        auto last = std::exchange(picture_, std::nullopt);
        if (connection_.serverOutside()) {
            picture_ = pictureFromOutside();
        } else {
            // Pids from another pid namespace name other processes here.
            if (!connection_.samePidNamespace()) {
                debugReason("pipewire: the server does not see this process under its pid (another pid namespace)");
                return nullptr;
            }
            auto daemon = connection_.daemonPid();
            if (!daemon) {
                debugReason("pipewire: the daemon's pid is unknown: no process here holds the connection's other end");
                return nullptr;
            }
            PwServer server{*daemon, pulseFrontEnd(*daemon), nullptr};
            server.cameras = cameras_;
            if (server.pulse) {
                server.pulseConnections = [pulse = *server.pulse] { return acceptedConnections(pulse); };
                server.pulseModuleName = [this](std::uint32_t index) { return pulseModuleName(index); };
            }
            picture_ = pipewirePicture(connection_.graph(), server);
        }
        if (!picture_) return nullptr;
        if (picture_ != last) changes_.bump();
        pictureAt_ = changes_.value();
        // What ran since the last picture has been counted: from here on the
        // graph is what runs now.
        outdated_ = connection_.forgetWhatEnded();
        return &*picture_;
    }

    bool lastPictureOutdated() const override { return outdated_; }

    bool watchCameras() override {
        if (!cameras_) {
            cameras_ = true;
            changes_.bump(); // the next picture has more to tell
        }
        return true;
    }

    void setChangeHandler(std::function<void()> handler) override { connection_.setChangeHandler(std::move(handler)); }

    // Buffers, activation records and io areas, each a memfd of this name.
    // A connected process is accounted for by the nodes its clients own.
    std::optional<ServerMemory> sharedMemory() override {
        if (!picture_) return std::nullopt;
        ServerMemory memory{{"/memfd:pipewire-memfd"}, {picture_->server}, nodeAccounts(connection_.graph())};
        if (frontEnd_) memory.processes.push_back(*frontEnd_);
        return memory;
    }

private:
    // From inside a sandbox, where none of the server's processes can be
    // seen: the daemon is not known, the pulse front end is the one process
    // that the clients stating they are its own come from (none when they
    // come from several), and no filter of its is exempt (its connections
    // cannot be counted). A client's claim is checked by the socket file it
    // came through: this connection's for native clients, the pulse socket's
    // for the front end's.
    std::optional<CapturePicture> pictureFromOutside() {
        std::optional<pid_t> pulse;
        bool several = false;
        for (const auto& [id, client] : connection_.graph().clients) {
            if (!client.saysPulse || !client.securePid) continue;
            several = several || (pulse && pulse != client.securePid);
            pulse = client.securePid;
        }
        PwServer server{0, several ? std::nullopt : pulse, nullptr, true};
        server.cameras = cameras_;
        auto picture = pipewirePicture(connection_.graph(), server);
        if (!picture) return picture;
        std::optional<SocketFile> pulseFile;
        for (const auto& path : pulseSocketPaths())
            if ((pulseFile = socketFileAt(path))) break;
        seenFromOutside(*picture, pulseFile, connection_.serverFile());
        return picture;
    }

    // The pulse front end is the client of the daemon that holds the pulse
    // socket's listener: known by its socket, whatever it runs or says. Looked
    // for again when the daemon's client processes change.
    std::optional<pid_t> pulseFrontEnd(pid_t daemon) {
        std::vector<pid_t> processes;
        for (const auto& [id, client] : connection_.graph().clients)
            if (client.securePid && *client.securePid != daemon) processes.push_back(*client.securePid);
        std::sort(processes.begin(), processes.end());
        processes.erase(std::unique(processes.begin(), processes.end()), processes.end());
        if (processes == frontEndAmong_) return frontEnd_;
        frontEndAmong_ = std::move(processes);
        const auto was = std::exchange(frontEnd_, std::nullopt);
        for (const auto& path : pulseSocketPaths()) {
            if (auto listener = listenerAt(path)) {
                frontEnd_ = holderAmong(*listener, frontEndAmong_);
                frontEndSocket_ = path;
                break;
            }
        }
        // Another front end numbers its modules afresh.
        if (frontEnd_ != was) moduleNames_.clear();
        return frontEnd_;
    }

    // What the graph tells of a client as it comes, told on as who the
    // client is (a client the front end connected only by its claim, as the
    // last picture found the front end). From inside a sandbox nothing can
    // be checked while a client is connected: its clients are told at reads.
    void tell(PipeWireConnection::ClientNews news, const PwClient& client) {
        using News = PipeWireConnection::ClientNews;
        if (news == News::Lost) return events_.lost();
        if (connection_.serverOutside()) return;
        const ServerClient told = serverClientOf(client, PwServer{0, frontEnd_});
        if (news == News::Gone) return events_.gone(told.number);
        news == News::Appeared ? events_.appeared(told) : events_.changed(told);
    }

    // A module's name, from the front end's records, kept by index (an index
    // is never given to another module): read only for a module not known yet.
    std::optional<std::string> pulseModuleName(std::uint32_t index) {
        if (auto found = moduleNames_.find(index); found != moduleNames_.end()) return found->second;
        if (!pulseModules_ || !frontEnd_) return std::nullopt;
        auto modules = pulseModules_(frontEndSocket_, *frontEnd_);
        if (!modules) return std::nullopt;
        for (auto& [listed, name] : *modules) moduleNames_.try_emplace(listed, std::move(name));
        // Not listed: a module gone already, made nothing that is kept.
        return moduleNames_.try_emplace(index).first->second;
    }

    ClientEvents& events_;
    Generation& changes_;
    PulseModules pulseModules_;
    PipeWireConnection connection_;
    std::optional<CapturePicture> picture_;
    std::uint64_t pictureAt_ = 0; // the generation the picture was made at
    bool outdated_ = false;
    bool cameras_ = false; // cameras watched
    std::vector<pid_t> frontEndAmong_;
    std::optional<pid_t> frontEnd_;
    std::string frontEndSocket_;
    std::unordered_map<std::uint32_t, std::string> moduleNames_;
};

} // namespace

std::unique_ptr<SoundServer> connectPipeWire(ClientEvents& events, Generation& changes, PulseModules pulseModules) {
    // Without libpipewire no PipeWire can answer.
    if (!libpipewireLoaded()) return nullptr; // it says why
    auto server = std::make_unique<PipeWireServer>(events, changes, std::move(pulseModules));
    if (!server->refresh()) return nullptr;
    return server;
}

} // namespace tarnlow::os
