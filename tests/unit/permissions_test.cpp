#include <tarnlow/permissions.hpp>

#include <gtest/gtest.h>

#include "tcc.hpp"

#ifndef __APPLE__
#include <cstdlib>
#include <cstring>

// The service name as the stand-in library reads it elsewhere: UTF-8 text.
namespace tarnlow::macos {
const void* makeServiceString(const char* utf8) { return strdup(utf8); }
void releaseServiceString(const void* ref) { std::free(const_cast<void*>(ref)); }
} // namespace tarnlow::macos
#endif

namespace {

#ifdef __APPLE__
constexpr const char* kLibraryWithoutQuery = "/usr/lib/libSystem.B.dylib";
#else
constexpr const char* kLibraryWithoutQuery = "libc.so.6";
#endif

TEST(Permissions, PassesThePlatformAnswerOn) { EXPECT_EQ(tarnlow::macos::audioCaptureStatus(TARNLOW_FAKE_TCC), 7); }

TEST(Permissions, UnreachableQueryIsMinusOne) {
    EXPECT_EQ(tarnlow::macos::audioCaptureStatus("/nonexistent/TCC"), -1);
    // A library that loads but has no such function.
    EXPECT_EQ(tarnlow::macos::audioCaptureStatus(kLibraryWithoutQuery), -1);
}

#ifndef __APPLE__
TEST(Permissions, NoQueryOnLinux) {
    EXPECT_EQ(tarnlow::Permissions::audioCaptureStatus(), -1); // no TCC here
}
#endif

} // namespace
