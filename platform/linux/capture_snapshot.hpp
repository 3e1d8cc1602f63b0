#pragma once

// What every source shows at one read, assembled: the sound server's picture,
// the kernel's view of capture devices beside it, and who holds the server's
// memory, read by the client ledger into the processes reported. Assembled
// anew only when the one generation of changes has moved since the last time,
// or the ledger asks to look again; otherwise the last one still holds.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "camera_view.hpp"
#include "client_ledger.hpp"
#include "event_loop.hpp"
#include "generation.hpp"
#include "kernel_capture.hpp"
#include "process_facts.hpp"
#include "server_memory_view.hpp"
#include "sound_server.hpp"

namespace tarnlow::os {

class CaptureSnapshot {
public:
    using Clock = std::chrono::steady_clock;
    // Finds a sound server (PipeWire, else PulseAudio; a test's own), telling
    // its clients to events; nothing when none answers.
    using Connector = std::function<std::unique_ptr<SoundServer>(ClientEvents& events, Generation& changes)>;
    // What the snapshot asks of whoever reads it: a read soon (something
    // changed), or a read at a time (one then would see what this one could not).
    struct Hints {
        std::function<void()> changed;
        std::function<void(Clock::time_point)> pollAt;
    };
    // The kernel's view of cameras, made as cameras are first watched (a
    // test's own; none given: the system's).
    using CameraViewMaker = std::function<std::unique_ptr<video::KernelCameraView>(Generation& changes)>;
    // How long a server is looked for again after none answered.
    static constexpr Clock::duration kRetry = std::chrono::seconds(2);

    CaptureSnapshot(ProcessFacts& facts, ProcessEnds& ends, Connector connect, Hints hints,
                    alsa::KernelPaths kernelPaths = {}, CameraViewMaker cameraView = nullptr);
    CaptureSnapshot(const CaptureSnapshot&) = delete;
    CaptureSnapshot& operator=(const CaptureSnapshot&) = delete;

    // The processes capturing at now, by medium; null when nothing can be
    // read: a server once read and now lost or hung (a read failure, whatever
    // the kernel shows), or neither a server nor the kernel's view answers.
    // Valid until the next call.
    const std::array<Reported, kMedia>* read(Clock::time_point now = Clock::now());
    // The last read's (null: it failed).
    const std::array<Reported, kMedia>* last() const { return lastRead_ ? &reported_ : nullptr; }

    // From now on cameras are watched as well: the server's readers of them
    // and the kernel's view of their devices. Nothing of it runs before.
    // Whether this call started it.
    bool watchCameras();

    // What the reported processes are named by.
    ProcessFacts& facts() { return facts_; }
    // Changes whenever read() assembles anew: what it returns is the same
    // as at the last read while this stays.
    std::uint64_t assemblies() const { return assemblies_; }

private:
    bool connect(Clock::time_point now);
    alsa::KernelCaptureView& kernelView();
    const std::optional<std::vector<alsa::KernelCapture>>& kernelCapture(const CapturePicture* picture,
                                                                         Clock::time_point now);
    bool readable(const CapturePicture* picture, bool kernelRead, bool looked);
    void addCameras(const CapturePicture* picture, Clock::time_point now, std::vector<DeviceHolding>& devices);

    // In the order they are needed: the facts and the ledger outlive the
    // server that tells them of its clients.
    Generation changes_;
    KeptProcessFacts facts_;
    ClientLedger ledger_{facts_, changes_};
    Connector connect_;
    Hints hints_;
    alsa::KernelPaths kernelPaths_;
    std::unique_ptr<SoundServer> server_;
    std::optional<Clock::time_point> triedAt_; // the last look for a server, while none answers
    std::unique_ptr<alsa::KernelCaptureView> kernel_;
    EventLoop::Handle kernelWatch_;
    memory::ServerMemoryView memory_;
    CameraViewMaker makeCameraView_;
    bool cameras_ = false;     // watched
    bool serverFilms_ = false; // the server's pictures tell who reads a camera
    std::unique_ptr<video::KernelCameraView> cameraView_;
    EventLoop::Handle cameraWatch_;
    std::array<Reported, kMedia> reported_;
    bool lastRead_ = false;                    // the last read gave something
    std::optional<std::uint64_t> assembledAt_; // the generation the last assembly saw
    bool toldOutside_ = false;                 // that the server lies outside this pid namespace
    std::uint64_t assemblies_ = 0;
};

} // namespace tarnlow::os
