#include <tarnlow/permissions.hpp>

#include <gtest/gtest.h>

#include "permission_platform.hpp"

namespace {

TEST(Permissions, PassesThePlatformAnswerOn) {
    EXPECT_EQ(tarnlow::audioCaptureStatus(TARNLOW_FAKE_TCC), 7);
}

TEST(Permissions, UnreachableQueryIsMinusOne) {
    EXPECT_EQ(tarnlow::audioCaptureStatus("/nonexistent/TCC"), -1);
    // A library that loads but has no such function.
    EXPECT_EQ(tarnlow::audioCaptureStatus("libc.so.6"), -1);
    EXPECT_EQ(tarnlow::Permissions::audioCaptureStatus(), -1); // no TCC on this system
}

} // namespace
