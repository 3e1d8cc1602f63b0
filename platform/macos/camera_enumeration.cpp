#include "camera_enumeration.hpp"

#include <algorithm>
#include <dlfcn.h>

namespace tarnlow::macos {

namespace {

// The layout CoreMediaIO's property address has: three 32-bit fields.
static_assert(sizeof(PropertyAddress) == 12);

std::vector<AudioObjectID> deviceList(CameraPlatform& platform) {
    constexpr auto list = globalAddress(kCameraDevices);
    std::uint32_t size = 0;
    if (platform.propertyDataSize(kSystemObject, list, 0, nullptr, size) != 0) throw ReadError(kCameraListError);
    // Rounded up, so a size that is not a multiple of 4 is never written past,
    // and never null.
    std::vector<AudioObjectID> ids(std::max<std::size_t>(1, (size + sizeof(AudioObjectID) - 1) / sizeof(AudioObjectID)),
                                   0);
    std::uint32_t used = 0;
    if (platform.propertyData(kSystemObject, list, 0, nullptr, size, used, ids.data()) != 0)
        throw ReadError(kCameraListError);
    ids.resize(std::min(size, used) / sizeof(AudioObjectID)); // what the read filled
    return ids;
}

std::string deviceName(CameraPlatform& platform, AudioObjectID device) {
    std::string name;
    StringRef ref = nullptr;
    std::uint32_t used = 0;
    if (platform.propertyData(device, globalAddress(kCameraName), 0, nullptr, sizeof ref, used, &ref) == 0 && ref) {
        name = platform.stringText(ref);
        platform.releaseString(ref);
    }
    return name.empty() ? kUnnamedCamera : name;
}

} // namespace

std::vector<InputHolder> cameraHolders(CameraPlatform& platform) {
    std::vector<InputHolder> result;
    for (AudioObjectID device : deviceList(platform)) {
        std::uint32_t running = 0;
        std::uint32_t used = 0;
        if (platform.propertyData(device, globalAddress(kCameraRunningSomewhere), 0, nullptr, sizeof running, used,
                                  &running) != 0 ||
            running == 0)
            continue;
        std::string name = deviceName(platform, device);
        result.emplace_back(0, 0, name, name);
    }
    return result;
}

std::optional<MediaIoCalls> loadMediaIo(const char* path) {
    void* library = dlopen(path, RTLD_NOW); // held for the life of the process
    if (!library) return std::nullopt;
    MediaIoCalls calls{
        .size = reinterpret_cast<MediaIoCalls::SizeCall>(dlsym(library, "CMIOObjectGetPropertyDataSize")),
        .data = reinterpret_cast<MediaIoCalls::DataCall>(dlsym(library, "CMIOObjectGetPropertyData")),
    };
    if (!calls.size || !calls.data) return std::nullopt;
    return calls;
}

} // namespace tarnlow::macos
