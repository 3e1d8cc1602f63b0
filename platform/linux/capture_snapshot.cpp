#include "capture_snapshot.hpp"

#include "debug_reason.hpp"

namespace tarnlow::os {

CaptureSnapshot::CaptureSnapshot(ProcessFacts& facts, ProcessEnds& ends, Connector connect, Hints hints,
                                 alsa::KernelPaths kernelPaths, CameraViewMaker cameraView)
    : facts_(facts, ends, changes_), connect_(std::move(connect)), hints_(std::move(hints)),
      kernelPaths_(std::move(kernelPaths)), memory_(changes_,
                                                    [this] {
                                                        if (hints_.changed) hints_.changed();
                                                    }),
      makeCameraView_(std::move(cameraView)) {}

bool CaptureSnapshot::watchCameras() {
    if (cameras_) return false;
    cameras_ = true;
    cameraView_ = makeCameraView_ ? makeCameraView_(changes_) : std::make_unique<video::KernelCameraView>(changes_);
    if (cameraView_->fd() >= 0)
        cameraWatch_ = mainLoop().watchReadable(cameraView_->fd(), [this] {
            if (cameraView_->drain() && hints_.changed) hints_.changed();
        });
    if (server_) serverFilms_ = server_->watchCameras();
    changes_.bump();
    return true;
}

// The cameras in use as the kernel shows them: every holder but the video
// server's own processes, whose hold the graph explains (with no graph to
// explain it, the server is a holder like any other); a camera whose holder
// cannot be named under its device's name. Not inside a sandbox, as for
// capture devices.
void CaptureSnapshot::addCameras(const CapturePicture* picture, Clock::time_point now,
                                 std::vector<DeviceHolding>& devices) {
    if (!cameraView_ || (picture && picture->serverOutside)) return;
    std::vector<pid_t> server;
    if (picture && serverFilms_ && picture->server > 0) server.push_back(picture->server);
    for (const auto& camera : cameraView_->read(now, facts_, server))
        if (camera.inUse()) devices.push_back({Medium::Camera, video::unnamedUse(camera), camera.holders});
}

const std::array<Reported, kMedia>* CaptureSnapshot::read(Clock::time_point now) {
    kernelView();
    const bool looked = connect(now);
    const CapturePicture* picture = server_ ? server_->capturePicture() : nullptr;
    // The rest is one look at the kernel: /proc is walked once for all of it.
    const FactsLook look(facts_);
    const auto& kernel = kernelCapture(picture, now);
    lastRead_ = readable(picture, kernel.has_value(), looked);
    if (!lastRead_) return nullptr;
    // A picture that counts streams which have stopped since, or gone,
    // changes at the next read by itself: that read comes soon.
    if (server_ && server_->lastPictureOutdated() && hints_.pollAt) hints_.pollAt(now);
    memory_.follow(picture, server_.get(), facts_);
    // Read before the generation is looked at: reading is how the view finds what changed.
    std::vector<DeviceHolding> cameras;
    addCameras(picture, now, cameras);
    // Nothing new from any source, no process ended, nothing to look at
    // again: the same processes as last time.
    if (assembledAt_ == changes_.value() && !ledger_.lookAgainAt()) {
        ledger_.stillSeen(now);
        return &reported_;
    }
    KernelEvidence evidence{kernel ? alsa::deviceHoldings(*kernel) : std::vector<DeviceHolding>{}, memory_.holders(),
                            memory_.openedSeen()};
    evidence.devices.insert(evidence.devices.end(), cameras.begin(), cameras.end());
    // Facts about processes that none of the last reads asked about are of no
    // more use.
    facts_.forgetUnasked();
    reported_ = ledger_.read(picture, evidence, now);
    assembledAt_ = changes_.value();
    ++assemblies_;
    if (auto at = ledger_.lookAgainAt(); at && hints_.pollAt) hints_.pollAt(*at);
    return &reported_;
}

// Whether there is anything to read: a server once read and now lost or hung
// fails the read as it always did, whatever the kernel shows.
bool CaptureSnapshot::readable(const CapturePicture* picture, bool kernelRead, bool looked) {
    if (looked && !server_ && kernelRead)
        debugReason("no sound server answered (neither PipeWire nor PulseAudio): the kernel's view alone");
    if (server_ && !picture) return false;
    if (!server_ && !kernelRead) {
        debugReason("no sound server answered (neither PipeWire nor PulseAudio), and the kernel shows "
                    "no ALSA capture devices (/proc/asound cannot be read)");
        return false;
    }
    return true;
}

// Read after the server's picture, which names the server's process: the
// devices it opened are the graph's to judge. A server outside this pid
// namespace cannot be told apart from any other holder of a device: the
// kernel's view is off then.
const std::optional<std::vector<alsa::KernelCapture>>& CaptureSnapshot::kernelCapture(const CapturePicture* picture,
                                                                                      Clock::time_point now) {
    static const std::optional<std::vector<alsa::KernelCapture>> kOff;
    const bool outside = picture && picture->serverOutside;
    if (outside && !toldOutside_)
        debugReason("the sound server lies outside this pid namespace (a sandbox): its word names whom no "
                    "process here stands for; the kernel's view of capture devices is off");
    toldOutside_ = toldOutside_ || outside;
    return outside ? kOff : kernelView().read(now, picture ? picture->server : 0);
}

// The server is chosen at the first read that finds one, and kept: losing it
// later is a read failure like any other. Until one answers, the kernel's
// view stands alone and a server is looked for again at most every kRetry.
// Returns whether it looked.
bool CaptureSnapshot::connect(Clock::time_point now) {
    if (server_ || (triedAt_ && now - *triedAt_ < kRetry)) return false;
    triedAt_ = now;
    server_ = connect_ ? connect_(ledger_, changes_) : nullptr;
    if (server_)
        server_->setChangeHandler([this] {
            if (hints_.changed) hints_.changed();
        });
    return true;
}

// The kernel's view, made at the first read; its device watch tells of every
// open and close of a capture device.
alsa::KernelCaptureView& CaptureSnapshot::kernelView() {
    if (!kernel_) {
        kernel_ = std::make_unique<alsa::KernelCaptureView>(facts_, changes_, kernelPaths_);
        if (kernel_->fd() >= 0) {
            kernelWatch_ = mainLoop().watchReadable(kernel_->fd(), [this] {
                if (kernel_->drain() && hints_.changed) hints_.changed();
            });
        }
    }
    return *kernel_;
}

} // namespace tarnlow::os
