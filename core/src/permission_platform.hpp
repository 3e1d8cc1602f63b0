#pragma once

#include <cstdint>

namespace tarnlow {

// A platform string reference for the service name passed to the permission
// query, made and released by the platform layer.
const void* makeServiceString(const char* utf8);
void releaseServiceString(const void* ref);

// The permission query with the library path as a parameter (tests point it at
// a library of their own).
std::int32_t audioCaptureStatus(const char* libraryPath);

} // namespace tarnlow
