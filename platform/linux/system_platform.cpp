// The process-object interface on PipeWire: one process object per application
// process that owns a capture stream.

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <map>

#include "audio_platform.hpp"
#include "pipewire_connection.hpp"
#include "process_objects.hpp"
#include "pulse_socket.hpp"
#include "responsibility.hpp"
#include "text.hpp"
#include "unix_sockets.hpp"

namespace tarnlow {

namespace {

constexpr OSStatus kBadObject = fourCharCode("!obj");
constexpr OSStatus kUnknownProperty = fourCharCode("who?");
constexpr OSStatus kBadSize = fourCharCode("!siz");
constexpr OSStatus kUnavailable = fourCharCode("stop");
// The longest a list read waits for a server that keeps answering slowly.
constexpr std::chrono::milliseconds kAnswerTimeout{30000};

// Object ids: the pid with the top bit set, so never 0 or 1 and stable for as
// long as the process lives.
constexpr AudioObjectID kObjectIdBase = 0x80000000u;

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
        // Pids from another pid namespace name other processes here.
        if (!connection_.samePidNamespace()) return false;
        auto daemon = connection_.daemonPid();
        if (!daemon) return false;
        os::PwServer server{*daemon, pulseFrontEnd(*daemon), nullptr};
        if (server.pulse) server.pulseConnections = [pulse = *server.pulse] { return os::acceptedConnections(pulse); };
        auto picture = os::pipewirePicture(connection_.graph(), server);
        if (!picture) return false;
        objects_ = os::processObjects(*picture, claims_, os::systemProcessFacts());
        return true;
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
        frontEnd_.reset();
        for (const auto& path : os::pulseSocketPaths()) {
            if (auto listener = os::listenerAt(path)) {
                frontEnd_ = os::holderAmong(*listener, frontEndAmong_);
                break;
            }
        }
        return frontEnd_;
    }

    static std::string bundleId(const os::ProcessObject& process) {
        return os::processName(process, os::systemProcessFacts());
    }

    os::PipeWireConnection connection_;
    std::map<pid_t, os::ProcessObject> objects_; // the last list read, in pid order
    os::Claims claims_;
    std::vector<pid_t> frontEndAmong_;
    std::optional<pid_t> frontEnd_;
};

} // namespace

AudioPlatform& systemAudioPlatform() {
    // Never destroyed: the process ends by exit(), and a connection torn down
    // then would only cost time.
    static auto* platform = new PipeWirePlatform();
    return *platform;
}

} // namespace tarnlow
