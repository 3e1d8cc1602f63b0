// The process-object interface on PipeWire: one process object per application
// process that owns a capture stream.

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <map>

#include "audio_platform.hpp"
#include "pipewire_connection.hpp"
#include "procfs.hpp"
#include "responsibility.hpp"
#include "text.hpp"

namespace tarnlow {

namespace {

constexpr OSStatus kBadObject = fourCharCode("!obj");
constexpr OSStatus kUnknownProperty = fourCharCode("who?");
constexpr OSStatus kBadSize = fourCharCode("!siz");
constexpr OSStatus kUnavailable = fourCharCode("stop");
// A server that has not answered by then is taken as hung.
constexpr std::chrono::milliseconds kAnswerTimeout{1500};

// Object ids: the pid with the top bit set, so never 0 or 1 and stable for as
// long as the process lives.
constexpr AudioObjectID kObjectIdBase = 0x80000000u;

struct ProcessObject {
    pid_t pid = 0;
    bool runningInput = false;
    std::string claimedBinary; // what one of its clients said it runs
};

pid_t responsibleFor(pid_t pid) { return os::responsibleForPid(pid); }

class PipeWirePlatform final : public AudioPlatform {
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
        const ProcessObject& process = found->second;
        switch (address.selector) {
        case kProcessIsRunningInput: {
            if (ioSize < 4) return kBadSize;
            std::uint32_t running = process.runningInput ? 1 : 0;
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
            StringRef ref = new std::string(bundleId(process));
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
        return detail::repairUtf8(os::applicationIdOf(pid));
    }

    // Text from clients and from file names is not trusted to be UTF-8.
    std::string stringText(StringRef ref) override { return detail::repairUtf8(*static_cast<const std::string*>(ref)); }

    void releaseString(StringRef ref) override { delete static_cast<const std::string*>(ref); }

private:
    bool takeSnapshot() {
        objects_.clear();
        if (!connection_.refresh(kAnswerTimeout)) return false;
        std::map<pid_t, bool> serverProcesses;
        auto serverExe = connection_.serverPid() ? os::executableOf(*connection_.serverPid()) : std::nullopt;
        auto isServerProcess = [&](pid_t pid) {
            auto [it, added] = serverProcesses.try_emplace(pid, false);
            if (added) it->second = serverExe && os::executableOf(pid) == serverExe;
            return it->second;
        };
        for (const auto& [id, node] : connection_.nodes()) {
            if (!node->facts.clientId) continue;
            auto client = connection_.clients().find(*node->facts.clientId);
            if (client == connection_.clients().end()) continue;
            const os::ClientFacts& facts = client->second->facts;
            // Only the server knows a client's pid; what it runs tells whether
            // it is the server itself (or its pulse front end, or a filter).
            if (!facts.securePid) continue; // in-process: the server's own
            const bool viaPulse = facts.viaPulse && isServerProcess(*facts.securePid);
            pid_t pid = *facts.securePid;
            if (viaPulse) {
                if (claimHolds(facts)) pid = *facts.claimedPid;
            } else if (isServerProcess(pid)) {
                continue;
            }
            ProcessObject& process = objects_[pid];
            process.pid = pid;
            process.runningInput |= node->running && !(viaPulse && node->facts.levelMeter);
            if (process.claimedBinary.empty()) process.claimedBinary = facts.claimedBinary;
        }
        return true;
    }

    // A pulse client's pid is only what it says; believe it when that process
    // exists and runs the binary it names.
    static bool claimHolds(const os::ClientFacts& facts) {
        if (!facts.claimedPid || facts.claimedBinary.empty()) return false;
        auto name = os::executableNameOf(*facts.claimedPid);
        return name && *name == facts.claimedBinary;
    }

    static std::string bundleId(const ProcessObject& process) {
        if (auto name = os::executableNameOf(process.pid)) return *name;
        return process.claimedBinary;
    }

    os::PipeWireConnection connection_;
    std::map<pid_t, ProcessObject> objects_; // the last list read, in pid order
};

} // namespace

AudioPlatform& systemAudioPlatform() {
    // Never destroyed: the process ends by exit(), and a connection torn down
    // then would only cost time.
    static auto* platform = new PipeWirePlatform();
    return *platform;
}

} // namespace tarnlow
