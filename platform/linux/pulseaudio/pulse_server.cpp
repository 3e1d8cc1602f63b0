// PulseAudio as a sound server: what the connection reads, by the rules of
// pulse_picture, with the daemon known by its socket.

#include "pulse_connection.hpp"
#include "sound_server.hpp"

namespace tarnlow::os {

namespace {

class PulseAudioServer final : public SoundServer {
public:
    explicit PulseAudioServer(ProcessFacts& facts) : connection_(facts) {}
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
            picture = pulsePicture(*snapshot, *daemon);
        }
        // Every read lists everything again: the same lists are the same picture.
        if (!picture_ || picture.capturing != picture_->capturing || picture.pulseClaims != picture_->pulseClaims ||
            picture.server != picture_->server || picture.serverOutside != picture_->serverOutside) {
            picture.version = picture_ ? picture_->version + 1 : 1;
            picture_ = std::move(picture);
        }
        return &*picture_;
    }

    bool lastPictureOutdated() const override { return connection_.lastSnapshotOutdated(); }

    void setChangeHandler(std::function<void()> handler) override { connection_.setChangeHandler(std::move(handler)); }

private:
    PulseConnection connection_;
    std::optional<CapturePicture> picture_;
};

} // namespace

std::unique_ptr<SoundServer> connectPulseAudio(ProcessFacts& facts) {
    auto server = std::make_unique<PulseAudioServer>(facts);
    if (!server->connect()) return nullptr;
    // Kept from here on for the process's life.
    server->watchOnMainLoop();
    return server;
}

} // namespace tarnlow::os
