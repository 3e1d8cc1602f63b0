// The process-object interface on Linux: one process object per application
// process that owns a capturing stream, as the sound server shows them.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <map>

#include "audio_platform.hpp"
#include "main_queue.h"
#include "process_objects.hpp"
#include "sound_server.hpp"
#include "text.hpp"

namespace tarnlow {

namespace {

constexpr OSStatus kBadObject = fourCharCode("!obj");
constexpr OSStatus kUnknownProperty = fourCharCode("who?");
constexpr OSStatus kBadSize = fourCharCode("!siz");
constexpr OSStatus kUnavailable = fourCharCode("stop");

// Object ids: the pid with the top bit set, so never 0 or 1 and stable for as
// long as the process lives.
constexpr AudioObjectID kObjectIdBase = 0x80000000u;

pid_t responsibleFor(pid_t pid);

// After a change the sound server tells of, the next poll comes this soon, so
// that a burst of changes is read once; and polls come at most this often.
constexpr std::chrono::milliseconds kSettle{30};
constexpr std::chrono::milliseconds kSpacing{100};

class LinuxPlatform final : public AudioPlatform {
public:
    OSStatus propertyDataSize(AudioObjectID object, const PropertyAddress& address, std::uint32_t, const void*,
                              std::uint32_t& outSize) override {
        if (object != kSystemObject || address.selector != kProcessObjectList) return kUnknownProperty;
        if (!takeSnapshot()) return kUnavailable;
        outSize = static_cast<std::uint32_t>(objects_.size() * sizeof(AudioObjectID));
        return 0;
    }

    OSStatus propertyData(AudioObjectID object, const PropertyAddress& address, std::uint32_t, const void*,
                          std::uint32_t& ioSize, void* out) override {
        if (object == kSystemObject) {
            if (address.selector != kProcessObjectList) return kUnknownProperty;
            std::size_t n = std::min<std::size_t>(objects_.size(), ioSize / sizeof(AudioObjectID));
            auto it = objects_.begin();
            for (std::size_t i = 0; i < n; ++i, ++it) {
                AudioObjectID id = kObjectIdBase | static_cast<AudioObjectID>(it->first);
                std::memcpy(static_cast<char*>(out) + i * sizeof id, &id, sizeof id);
            }
            ioSize = static_cast<std::uint32_t>(n * sizeof(AudioObjectID));
            return 0;
        }
        auto found = (object & kObjectIdBase) ? objects_.find(static_cast<pid_t>(object & ~kObjectIdBase))
                                              : objects_.end();
        if (found == objects_.end()) return kBadObject;
        const os::ProcessObject& process = found->second;
        switch (address.selector) {
        case kProcessIsRunningInput: {
            if (ioSize < 4) return kBadSize;
            std::uint32_t running = 1; // only capturing processes are listed
            std::memcpy(out, &running, 4);
            ioSize = 4;
            return 0;
        }
        case kProcessPID: {
            if (ioSize < 4) return kBadSize;
            std::int32_t pid = process.pid;
            std::memcpy(out, &pid, 4);
            ioSize = 4;
            return 0;
        }
        case kProcessBundleID: {
            if (ioSize < sizeof(StringRef)) return kBadSize;
            auto name = os::processName(process, facts_);
            if (!name) return kBadObject; // it has ended since the list was read
            StringRef ref = new std::string(std::move(*name));
            std::memcpy(out, &ref, sizeof ref);
            ioSize = sizeof ref;
            return 0;
        }
        default:
            return kUnknownProperty;
        }
    }

    void* findSymbol(const char* name) override {
        if (std::strcmp(name, "responsibility_get_pid_responsible_for_pid") == 0)
            return reinterpret_cast<void*>(&responsibleFor);
        return dlsym(RTLD_DEFAULT, name);
    }

    std::string runningApplicationBundleId(pid_t pid) override {
        return detail::repairUtf8(facts_.applicationId(pid));
    }

    pid_t responsible(pid_t pid) { return facts_.responsible(pid); }

    // Text from clients and from file names is not trusted to be UTF-8.
    std::string stringText(StringRef ref) override { return detail::repairUtf8(*static_cast<const std::string*>(ref)); }

    void releaseString(StringRef ref) override { delete static_cast<const std::string*>(ref); }

private:
    using Clock = std::chrono::steady_clock;

    bool takeSnapshot() {
        // The server is chosen at the first read, and kept: losing it later
        // is a read failure like any other.
        if (!server_) {
            server_ = os::connectPipeWire();
            if (!server_) server_ = os::connectPulseAudio();
            if (!server_) {
                objects_.clear();
                return false;
            }
            server_->setChangeHandler([this] { pollSoon(Clock::now() + kSettle); });
        }
        reading_ = true; // what the server says meanwhile is in this read
        const os::CapturePicture* picture = server_->capturePicture();
        reading_ = false;
        lastRead_ = Clock::now();
        if (!picture) {
            objects_.clear();
            return false;
        }
        // A picture that counts streams which have stopped since, or gone,
        // changes at the next read by itself: that read comes soon.
        if (server_->countsWhatHasEnded()) pollSoon(lastRead_);
        // Nothing new from the server, no process ended, nothing to look at
        // again: the same processes as last time.
        if (picture->version == objectsVersion_ && facts_.generation() == objectsFacts_ &&
            !processes_.lookAgainAt()) {
            processes_.stillSeen(lastRead_);
            return true;
        }
        // Facts about processes that none of the last objects, nor their
        // reading, asked about are of no more use.
        facts_.forgetUnasked();
        objects_ = processes_.read(*picture, facts_, lastRead_);
        objectsVersion_ = picture->version;
        objectsFacts_ = facts_.generation();
        if (auto at = processes_.lookAgainAt()) pollSoon(*at);
        return true;
    }

    // Polls again at `at`, or as soon after the last read as polls may come.
    void pollSoon(Clock::time_point at) {
        if (reading_) return;
        at = std::max(at, lastRead_ + kSpacing);
        auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(at - Clock::now()).count();
        tarnlow_dispatch_timers_soon(static_cast<std::uint64_t>(std::max<std::int64_t>(delay, 0)));
    }

    std::unique_ptr<os::SoundServer> server_;
    os::KeptProcessFacts facts_{os::systemProcessFacts(), os::mainQueueProcessEnds()};
    os::ProcessObjects processes_;
    std::map<pid_t, os::ProcessObject> objects_; // the last list read, in pid order
    std::uint64_t objectsVersion_ = 0; // the picture and facts the objects were read from
    std::uint64_t objectsFacts_ = 0;
    bool reading_ = false;
    Clock::time_point lastRead_;
};

LinuxPlatform& linuxPlatform() {
    // Never destroyed: the process ends by exit(), and a connection torn down
    // then would only cost time.
    static auto* platform = new LinuxPlatform();
    return *platform;
}

pid_t responsibleFor(pid_t pid) { return linuxPlatform().responsible(pid); }

} // namespace

AudioPlatform& systemAudioPlatform() { return linuxPlatform(); }

} // namespace tarnlow
