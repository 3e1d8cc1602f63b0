#include "core_audio_enumeration.hpp"

#include <algorithm>

namespace tarnlow::macos {

namespace {

constexpr const char* kListError = "cannot read the audio process list";
constexpr std::uint32_t kStringRefSize = 8;
static_assert(sizeof(StringRef) == kStringRefSize, "string references are one 64-bit pointer");

std::vector<AudioObjectID> processObjectList(AudioPlatform& platform) {
    constexpr auto list = globalAddress(kProcessObjectList);
    std::uint32_t size = 0;
    if (platform.propertyDataSize(kSystemObject, list, 0, nullptr, size) != 0) throw ReadError(kListError);
    // n = size / 4 entries; the buffer is rounded up so a size that is not a
    // multiple of 4 can never be written past its end, and is never null.
    const std::size_t n = size / sizeof(AudioObjectID);
    std::vector<AudioObjectID> ids(std::max<std::size_t>(1, (size + sizeof(AudioObjectID) - 1) / sizeof(AudioObjectID)),
                                   0);
    std::uint32_t ioSize = size;
    if (platform.propertyData(kSystemObject, list, 0, nullptr, ioSize, ids.data()) != 0) throw ReadError(kListError);
    ids.resize(n);
    return ids;
}

} // namespace

ResponsibilityFunction AudioPlatform::responsibilityFunction() {
    std::call_once(responsibilityOnce_, [this] {
        responsibility_ =
            reinterpret_cast<ResponsibilityFunction>(findSymbol("responsibility_get_pid_responsible_for_pid"));
    });
    return responsibility_;
}

std::vector<InputHolder> holders(AudioPlatform& platform) {
    std::vector<InputHolder> result;
    for (AudioObjectID object : processObjectList(platform)) {
        std::uint32_t running = 0;
        std::uint32_t size = sizeof running;
        if (platform.propertyData(object, globalAddress(kProcessIsRunningInput), 0, nullptr, size, &running) != 0 ||
            running == 0)
            continue;

        std::int32_t pid = 0;
        size = sizeof pid;
        if (platform.propertyData(object, globalAddress(kProcessPID), 0, nullptr, size, &pid) != 0 || pid <= 0)
            continue;

        pid_t responsiblePid = pid;
        if (auto responsible = platform.responsibilityFunction()) {
            pid_t answer = responsible(pid);
            if (answer > 0) responsiblePid = answer;
        }

        std::string responsibleId = platform.runningApplicationBundleId(responsiblePid);

        std::string ownId;
        StringRef ref = nullptr;
        size = kStringRefSize;
        if (platform.propertyData(object, globalAddress(kProcessBundleID), 0, nullptr, size, &ref) == 0 && ref) {
            ownId = platform.stringText(ref);
            platform.releaseString(ref);
        }

        result.emplace_back(pid, responsiblePid, std::move(ownId), std::move(responsibleId));
    }
    return result;
}

} // namespace tarnlow::macos
