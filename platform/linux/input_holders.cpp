// The input holders on Linux: one per application process that owns a
// capturing stream, as the sound server shows them.

#include <tarnlow/core_audio_processes.hpp>

#include <algorithm>
#include <chrono>
#include <map>

#include "debug_reason.hpp"
#include "poll_hints.hpp"
#include "process_objects.hpp"
#include "sound_server.hpp"
#include "text.hpp"

namespace tarnlow {

namespace {

constexpr const char* kListError = "cannot read the audio process list";

class LinuxInputHolders {
public:
    // Throws ReadError when the sound server cannot be read.
    std::vector<InputHolder> read() {
        if (!takeSnapshot()) throw ReadError(kListError);
        std::vector<InputHolder> holders;
        holders.reserve(objects_.size());
        for (const auto& [key, process] : objects_) {
            const pid_t pid = process.pid;
            if (pid <= 0) continue;
            const pid_t answer = facts_.responsible(pid);
            const pid_t responsiblePid = answer > 0 ? answer : pid;
            // Text from clients and from file names is not trusted to be UTF-8.
            std::string responsibleId = detail::repairUtf8(facts_.applicationId(responsiblePid));
            auto name = os::processName(process, facts_); // none: it has ended since the list was read
            holders.emplace_back(pid, responsiblePid, name ? detail::repairUtf8(*name) : std::string(),
                                 std::move(responsibleId));
        }
        return holders;
    }

private:
    using Clock = std::chrono::steady_clock;

    bool takeSnapshot() {
        // The server is chosen at the first read, and kept: losing it later
        // is a read failure like any other.
        if (!server_) {
            server_ = os::connectPipeWire();
            if (!server_) server_ = os::connectPulseAudio();
            if (!server_) {
                os::debugReason("no sound server answered (neither PipeWire nor PulseAudio)");
                objects_.clear();
                return false;
            }
            server_->setChangeHandler([] {
                if (auto& changed = detail::pollHints().changed) changed();
            });
        }
        const os::CapturePicture* picture = server_->capturePicture();
        lastRead_ = Clock::now();
        if (!picture) {
            objects_.clear();
            return false;
        }
        // A picture that counts streams which have stopped since, or gone,
        // changes at the next read by itself: that read comes soon.
        if (server_->countsWhatHasEnded()) pollAt(lastRead_);
        // Nothing new from the server, no process ended, nothing to look at
        // again: the same processes as last time.
        if (picture->version == objectsVersion_ && facts_.generation() == objectsFacts_ && !processes_.lookAgainAt()) {
            processes_.stillSeen(lastRead_);
            return true;
        }
        // Facts about processes that none of the last objects, nor their
        // reading, asked about are of no more use.
        facts_.forgetUnasked();
        objects_ = processes_.read(*picture, facts_, lastRead_);
        objectsVersion_ = picture->version;
        objectsFacts_ = facts_.generation();
        if (auto at = processes_.lookAgainAt()) pollAt(*at);
        return true;
    }

    static void pollAt(Clock::time_point at) {
        if (auto& pollAt = detail::pollHints().pollAt) pollAt(at);
    }

    std::unique_ptr<os::SoundServer> server_;
    os::KeptProcessFacts facts_{os::systemProcessFacts(), os::loopProcessEnds()};
    os::ProcessObjects processes_;
    std::map<pid_t, os::ProcessObject> objects_; // the last list read, in pid order
    std::uint64_t objectsVersion_ = 0;           // the picture and facts the objects were read from
    std::uint64_t objectsFacts_ = 0;
    Clock::time_point lastRead_; // when the last picture was read
};

} // namespace

std::vector<InputHolder> CoreAudioProcesses::holders() {
    // Never destroyed: the process ends by exit(), and a connection torn down
    // then would only cost time.
    static auto* holders = new LinuxInputHolders();
    return holders->read();
}

} // namespace tarnlow
