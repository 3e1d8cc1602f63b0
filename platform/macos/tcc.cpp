#include "tcc.hpp"

#include <dlfcn.h>

namespace tarnlow::macos {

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
    releaseServiceString(service);
    return status;
}

} // namespace tarnlow::macos
