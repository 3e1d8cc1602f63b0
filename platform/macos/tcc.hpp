#pragma once

// The audio-capture permission query of TCC, loaded at run time. Plain C++:
// the unit tests build it on every system against a stand-in library.

#include <cstdint>

namespace tarnlow::macos {

// The path of the system's permission library.
constexpr const char* kTccLibrary = "/System/Library/PrivateFrameworks/TCC.framework/TCC";

// A string reference for the service name passed to the query, made and
// released by the platform layer (a CFString on macOS).
const void* makeServiceString(const char* utf8);
void releaseServiceString(const void* ref);

// The query's answer for this process, passed on unchanged; -1 when the library
// or its query function cannot be reached.
std::int32_t audioCaptureStatus(const char* libraryPath);

} // namespace tarnlow::macos
