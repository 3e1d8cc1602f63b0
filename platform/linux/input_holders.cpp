// The input holders on Linux: one per application process that owns a
// capturing stream, as the sound server shows them, or that holds an ALSA
// capture device open, as the kernel shows it.

#include <tarnlow/core_audio_processes.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "debug_reason.hpp"
#include "event_loop.hpp"
#include "kernel_capture.hpp"
#include "process_objects.hpp"
#include "server_memory_view.hpp"
#include "sound_server.hpp"

namespace tarnlow {

namespace {

constexpr const char* kListError = "cannot read the audio process list";

// The caller's hints, kept here: the Linux layer is who tells them.
CoreAudioProcesses::PollHints& pollHints() {
    static CoreAudioProcesses::PollHints hints;
    return hints;
}

class LinuxInputHolders {
public:
    // Throws ReadError when the sound server cannot be read.
    std::vector<InputHolder> read() {
        sameObjects_ = false;
        if (!takeSnapshot()) throw ReadError(kListError);
        // The same processes as at the last read, and nothing learnt of them
        // since: the same holders.
        if (sameObjects_ && lastHolders_) return *lastHolders_;
        std::vector<InputHolder> holders;
        holders.reserve(objects_.size() + unnamed_.size());
        for (const auto& [key, process] : objects_) {
            const pid_t pid = process.pid;
            if (pid <= 0) continue;
            const pid_t answer = facts_.responsible(pid);
            const pid_t responsiblePid = answer > 0 ? answer : pid;
            // Text from clients and from file names: the holder makes it UTF-8.
            std::string responsibleId = applicationId(process, responsiblePid);
            auto name = os::processName(process, facts_); // none: it has ended since the list was read
            holders.emplace_back(pid, responsiblePid, name ? std::move(*name) : std::string(),
                                 std::move(responsibleId));
        }
        // Capture devices whose holders cannot be named: under the device's name.
        for (const auto& device : unnamed_) holders.emplace_back(0, 0, device, device);
        // Clients of a server outside this pid namespace that no process here
        // stands for: under the names the server gives them.
        for (const auto& name : processes_.statedOnly()) holders.emplace_back(0, 0, name, name);
        lastHolders_ = holders;
        return holders;
    }

private:
    using Clock = std::chrono::steady_clock;

    // The application a process is reported under: the app id of the sandbox
    // it runs in, as this process reads it, else its application unit's (of
    // the process answerable for it), else the one the server found it in.
    std::string applicationId(const os::ProcessObject& process, pid_t responsiblePid) {
        if (auto id = facts_.sandboxAppId(process.pid); !id.empty()) return id;
        if (auto id = facts_.applicationId(responsiblePid); !id.empty()) return id;
        return process.serverAppId;
    }

    bool takeSnapshot() {
        const auto now = Clock::now();
        auto& view = kernelView();
        const bool looked = connect(now);
        const os::CapturePicture* serverPicture = server_ ? server_->capturePicture() : nullptr;
        // Read after the server's picture, which names the server's process:
        // the devices it opened are the graph's to judge. A server outside
        // this pid namespace cannot be told apart from any other holder of a
        // device: the kernel's view is off then.
        static const std::optional<std::vector<os::alsa::KernelCapture>> kOff;
        const bool outside = serverPicture && serverPicture->serverOutside;
        if (outside && !toldOutside_)
            os::debugReason("the sound server lies outside this pid namespace (a sandbox): its word names whom no "
                            "process here stands for; the kernel's view of capture devices is off");
        toldOutside_ = toldOutside_ || outside;
        const auto& kernel = outside ? kOff : view.read(now, serverPicture ? serverPicture->server : 0);
        if (looked && !server_ && kernel)
            os::debugReason("no sound server answered (neither PipeWire nor PulseAudio): the kernel's view alone");
        lastRead_ = now;
        if (server_ && !serverPicture) {
            // A server once read and now lost or hung: a read failure, as
            // it always was, whatever the kernel shows.
            objects_.clear();
            return false;
        }
        if (!server_ && !kernel) {
            os::debugReason("no sound server answered (neither PipeWire nor PulseAudio), and the kernel shows "
                            "no ALSA capture devices (/proc/asound cannot be read)");
            objects_.clear();
            return false;
        }
        // A picture that counts streams which have stopped since, or gone,
        // changes at the next read by itself: that read comes soon.
        if (server_ && server_->lastPictureOutdated()) pollAt(lastRead_);
        memory_.follow(serverPicture, server_.get(), facts_);
        const std::uint64_t serverVersion = serverPicture ? serverPicture->version : 0;
        const bool pictureSame = server_.get() == pictureServer_ && serverVersion == serverVersion_ &&
                                 kernelView().version() == kernelVersion_ && memory_.version() == memoryVersion_;
        // Nothing new from the server or the kernel, no process ended, nothing
        // to look at again: the same processes as last time.
        if (pictureSame && facts_.generation() == objectsFacts_ && !processes_.lookAgainAt()) return sameObjects();
        if (!pictureSame) {
            picture_ = serverPicture ? *serverPicture : os::CapturePicture{};
            unnamed_ = kernel ? os::alsa::addKernelCapture(picture_, *kernel) : std::vector<std::string>{};
            memory_.addTo(picture_);
            pictureServer_ = server_.get();
            serverVersion_ = serverVersion;
            kernelVersion_ = kernelView().version();
            memoryVersion_ = memory_.version();
        }
        // Facts about processes that none of the last objects, nor their
        // reading, asked about are of no more use.
        facts_.forgetUnasked();
        objects_ = processes_.read(picture_, facts_, lastRead_);
        objectsFacts_ = facts_.generation();
        if (auto at = processes_.lookAgainAt()) pollAt(*at);
        return true;
    }

    // The objects of the last read stand, seen again now.
    bool sameObjects() {
        processes_.stillSeen(lastRead_);
        sameObjects_ = true;
        return true;
    }

    // The server is chosen at the first read that finds one, and kept: losing
    // it later is a read failure like any other. Until one answers, the
    // kernel's view stands alone and a server is looked for again at most
    // every kRetry.
    // Returns whether it looked.
    bool connect(Clock::time_point now) {
        if (server_ || (triedAt_ && now - *triedAt_ < kRetry)) return false;
        triedAt_ = now;
        server_ = os::connectPipeWire(facts_, os::readPulseModules);
        if (!server_) server_ = os::connectPulseAudio(facts_);
        if (server_) server_->setChangeHandler(changed);
        return true;
    }

    // The kernel's view, made at the first read; its device watch tells the
    // tool's loop of every open and close of a capture device.
    os::alsa::KernelCaptureView& kernelView() {
        if (!kernel_) {
            kernel_ = std::make_unique<os::alsa::KernelCaptureView>();
            if (kernel_->fd() >= 0) {
                kernelWatch_ = mainLoop().watchReadable(kernel_->fd(), [this] {
                    if (kernel_->drain()) changed();
                });
            }
        }
        return *kernel_;
    }

    static void changed() {
        if (auto& changed = pollHints().changed) changed();
    }

    static void pollAt(Clock::time_point at) {
        if (auto& pollAt = pollHints().pollAt) pollAt(at);
    }

    static constexpr Clock::duration kRetry = std::chrono::seconds(2);

    // Before the server, which judges its clients' claims by them.
    os::KeptProcessFacts facts_{os::systemProcessFacts(), os::loopProcessEnds()};
    std::unique_ptr<os::SoundServer> server_;
    std::optional<Clock::time_point> triedAt_; // the last look for a server, while none answers
    std::unique_ptr<os::alsa::KernelCaptureView> kernel_;
    EventLoop::Handle kernelWatch_;
    // Who holds the server's shared memory, while a capture source runs.
    os::memory::ServerMemoryView memory_{changed};
    os::ProcessObjects processes_;
    os::CapturePicture picture_;                     // the server's picture with the kernel's capture added
    std::vector<std::string> unnamed_;               // capture devices whose holders cannot be named
    std::map<pid_t, os::ProcessObject> objects_;     // the last list read, in pid order
    const os::SoundServer* pictureServer_ = nullptr; // the pictures and facts the objects were read from
    std::uint64_t serverVersion_ = 0;
    std::uint64_t kernelVersion_ = 0;
    std::uint64_t memoryVersion_ = 0;
    std::uint64_t objectsFacts_ = 0;
    Clock::time_point lastRead_;                          // when the last picture was read
    bool toldOutside_ = false;                            // that the server lies outside this pid namespace
    bool sameObjects_ = false;                            // this read found the objects and facts of the one before
    std::optional<std::vector<InputHolder>> lastHolders_; // made from them
};

} // namespace

void CoreAudioProcesses::setPollHints(PollHints hints) { pollHints() = std::move(hints); }

std::vector<InputHolder> CoreAudioProcesses::holders() {
    // Never destroyed: the process ends by exit(), and a connection torn down
    // then would only cost time.
    static auto* holders = new LinuxInputHolders();
    return holders->read();
}

} // namespace tarnlow
