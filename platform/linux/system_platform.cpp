// The process-object interface on PipeWire: one process object per application
// process that owns a capture stream.

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <map>

#include "audio_platform.hpp"
#include "pipewire_connection.hpp"
#include "procfs.hpp"
#include "unix_sockets.hpp"
#include "responsibility.hpp"
#include "text.hpp"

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
        const auto serverPid = connection_.serverPid();
        countClaims();
        for (const auto& [id, node] : connection_.nodes()) {
            if (!node->facts.clientId) continue;
            auto found = connection_.clients().find(*node->facts.clientId);
            if (found == connection_.clients().end()) continue;
            os::ClientEntry& client = *found->second;
            const os::ClientFacts& facts = client.facts;
            // Only the server knows a client's pid; what that process runs
            // tells whether it is the server itself, its pulse front end or a
            // filter of its own.
            if (!facts.securePid) continue; // in-process: the server's own
            if (!client.serverProcess) {
                auto exe = os::executableOf(*facts.securePid);
                client.serverProcess = exe && serverPid && exe == os::executableOf(*serverPid);
            }
            const bool viaPulse = facts.viaPulse && *client.serverProcess;
            pid_t pid = *facts.securePid;
            if (viaPulse) {
                if (claimHolds(facts, *facts.securePid)) pid = *facts.claimedPid;
            } else if (*client.serverProcess) {
                continue;
            }
            ProcessObject& process = objects_[pid];
            process.pid = pid;
            process.runningInput |= node->running && !(viaPulse && node->facts.levelMeter);
            if (process.claimedBinary.empty()) process.claimedBinary = facts.claimedBinary;
        }
        return true;
    }

    // Pulse clients by the pid they claim. Counting every client that says it
    // is a pulse client errs on the side of disbelief.
    void countClaims() {
        for (auto& [pid, claim] : claims_) claim.clients.clear();
        for (const auto& [id, client] : connection_.clients())
            if (client->facts.viaPulse && client->facts.claimedPid)
                claims_[*client->facts.claimedPid].clients.push_back(id);
        std::erase_if(claims_, [](const auto& entry) { return entry.second.clients.empty(); });
        for (auto& [pid, claim] : claims_) std::sort(claim.clients.begin(), claim.clients.end());
    }

    // A pulse client's pid is only what it says. Believe it when that process
    // runs the binary it names and holds a connection to the pulse server for
    // every client that claims to be it: so one client cannot pass for
    // another process (to be hidden with it) unless that process lets it.
    bool claimHolds(const os::ClientFacts& facts, pid_t pulseServer) {
        if (!facts.claimedPid || facts.claimedBinary.empty()) return false;
        Claim& claim = claims_[*facts.claimedPid];
        if (claim.verdict && claim.checkedClients == claim.clients && claim.pulseServer == pulseServer)
            return *claim.verdict;
        auto name = os::executableNameOf(*facts.claimedPid);
        auto connections = os::connectionsBetween(*facts.claimedPid, pulseServer);
        claim.verdict = name && *name == facts.claimedBinary && connections && *connections >= claim.clients.size();
        claim.checkedClients = claim.clients;
        claim.pulseServer = pulseServer;
        return *claim.verdict;
    }

    static std::string bundleId(const ProcessObject& process) {
        if (auto name = os::executableNameOf(process.pid)) return *name;
        return process.claimedBinary;
    }

    os::PipeWireConnection connection_;
    std::map<pid_t, ProcessObject> objects_; // the last list read, in pid order

    struct Claim {
        std::vector<std::uint32_t> clients;        // pulse clients claiming the pid now
        std::vector<std::uint32_t> checkedClients; // ... when the verdict was reached
        pid_t pulseServer = 0;
        std::optional<bool> verdict;
    };
    std::map<pid_t, Claim> claims_;
};

} // namespace

AudioPlatform& systemAudioPlatform() {
    // Never destroyed: the process ends by exit(), and a connection torn down
    // then would only cost time.
    static auto* platform = new PipeWirePlatform();
    return *platform;
}

} // namespace tarnlow
