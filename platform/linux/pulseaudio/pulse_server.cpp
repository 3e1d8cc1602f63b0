// PulseAudio as a sound server: what the connection reads, by the rules of
// pulse_picture, with the daemon known by its socket.

#include "pulse_connection.hpp"
#include "shared_memory.hpp"
#include "sound_server.hpp"

namespace tarnlow::os {

namespace {

class PulseAudioServer final : public SoundServer {
public:
    PulseAudioServer(ClientEvents& events, Generation& changes) : connection_(events), changes_(changes) {}
    bool connect() { return connection_.connect(kAnswerTimeout); }
    void watchOnMainLoop() { connection_.watchOnMainLoop(); }

    const CapturePicture* capturePicture() override {
        auto snapshot = connection_.snapshot(kAnswerTimeout);
        if (!snapshot) return nullptr;
        CapturePicture picture;
        if (connection_.serverOutside()) {
            // From inside a sandbox: every client's pid is only a claim, checked
            // by the socket file this connection came through.
            picture = pulsePicture(*snapshot, 0);
            seenFromOutside(picture, connection_.serverFile(), std::nullopt);
        } else {
            // Pids of a daemon this process cannot see belong to another pid
            // namespace and mean nothing here.
            auto daemon = connection_.daemonPid();
            if (!daemon) return nullptr;
            snapshot->sharesPool = sharesPool(*daemon);
            picture = pulsePicture(*snapshot, *daemon);
        }
        // Every read lists everything again: the same lists are the same picture.
        if (picture_ != picture) {
            picture_ = std::move(picture);
            changes_.bump();
        }
        return &*picture_;
    }

    bool lastPictureOutdated() const override { return connection_.lastSnapshotOutdated(); }

    void setChangeHandler(std::function<void()> handler) override { connection_.setChangeHandler(std::move(handler)); }

    // The daemon's pool (a memfd, or a file in /dev/shm when memfds are off),
    // the pools it imports from its clients, and each client's ring buffer.
    // Every client is handed the daemon's pool: a connection accounts for it.
    std::optional<ServerMemory> sharedMemory() override {
        if (!picture_) return std::nullopt;
        return ServerMemory{poolNames(), {picture_->server}, std::nullopt};
    }

private:
    static MemoryNames poolNames() { return {"/memfd:pulseaudio", "/dev/shm/pulse-shm-"}; }

    // Whether the daemon holds a pool, read once per daemon: it makes its
    // pool as it starts, and keeps it. One it keeps from us is taken to.
    bool sharesPool(pid_t daemon) {
        if (poolOf_ != daemon) {
            poolOf_ = daemon;
            const auto held = heldMemory("/proc", daemon, poolNames());
            sharesPool_ = !held || !held->inodes.empty();
        }
        return sharesPool_;
    }

    PulseConnection connection_;
    Generation& changes_;
    std::optional<CapturePicture> picture_;
    pid_t poolOf_ = 0;
    bool sharesPool_ = true;
};

} // namespace

std::unique_ptr<SoundServer> connectPulseAudio(ClientEvents& events, Generation& changes) {
    auto server = std::make_unique<PulseAudioServer>(events, changes);
    if (!server->connect()) return nullptr;
    // Kept from here on for the process's life.
    server->watchOnMainLoop();
    return server;
}

} // namespace tarnlow::os
