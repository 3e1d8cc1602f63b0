#include <tarnlow/permissions.hpp>

#include <gtest/gtest.h>

#include "permission_platform.hpp"

namespace {

#ifdef __APPLE__
constexpr const char* kLibraryWithoutQuery = "/usr/lib/libSystem.B.dylib";
#else
constexpr const char* kLibraryWithoutQuery = "libc.so.6";
#endif

TEST(Permissions, PassesThePlatformAnswerOn) {
    EXPECT_EQ(tarnlow::audioCaptureStatus(TARNLOW_FAKE_TCC), 7);
}

TEST(Permissions, UnreachableQueryIsMinusOne) {
    EXPECT_EQ(tarnlow::audioCaptureStatus("/nonexistent/TCC"), -1);
    // A library that loads but has no such function.
    EXPECT_EQ(tarnlow::audioCaptureStatus(kLibraryWithoutQuery), -1);
}

#ifndef __APPLE__
TEST(Permissions, NoQueryOnLinux) {
    EXPECT_EQ(tarnlow::Permissions::audioCaptureStatus(), -1); // no TCC here
}
#endif

} // namespace
