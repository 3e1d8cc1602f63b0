/*
 * Loads the system's permission library at run time and asks it for the audio-capture status,
 * giving -1 when the library or its function cannot be found.
 */
#include <tarnlow/permissions.hpp>

#include <dlfcn.h>

#include "permission_platform.hpp"

namespace tarnlow {

namespace {
using PreflightFunction = std::int32_t (*)(const void* service, const void* options);
}

std::int32_t audioCaptureStatus(const char* libraryPath) {
    void* library = dlopen(libraryPath, RTLD_NOW); // held for the life of the process
    if (!library) return -1;
    auto preflight = reinterpret_cast<PreflightFunction>(dlsym(library, "TCCAccessPreflight"));
    if (!preflight) return -1;
    const void* service = makeServiceString("kTCCServiceAudioCapture");
    std::int32_t status = preflight(service, nullptr);
    // The status is a plain integer, so the string can go before it is returned.
    releaseServiceString(service);
    return status;
}

std::int32_t Permissions::audioCaptureStatus() {
    return tarnlow::audioCaptureStatus("/System/Library/PrivateFrameworks/TCC.framework/TCC");
}

} // namespace tarnlow
