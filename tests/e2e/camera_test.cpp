// --camera against a private sound server: every line carries both sets, and
// the default output is the same as without the option. Which processes use
// a camera is the platform's to tell; where nothing uses one, the camera set
// is empty.

#include <gtest/gtest.h>

#include "watch_fixture.hpp"

using namespace e2e;

namespace {

const std::string kBothEmpty = R"({"cameraApps":[],"inputApps":[]})";

std::string both(const std::string& input) { return R"({"cameraApps":[],"inputApps":[")" + input + R"("]})"; }

class Camera : public WatchTest {};
INSTANTIATE_TEST_SUITE_P(, Camera, everyServer(), serverName);

TEST_P(Camera, EveryLineCarriesBothSetsAndTheDefaultStaysAsItWas) {
    auto plain = tarnlow();
    auto cameras = tarnlow({"--camera"});
    EXPECT_EQ(plain.readLine(5s), kEmpty);
    EXPECT_EQ(cameras.readLine(5s), kBothEmpty);
    {
        auto own = recorder();
        EXPECT_EQ(plain.readLine(kChange), apps({recorderName()}));
        EXPECT_EQ(cameras.readLine(kChange), both(recorderName()));
    }
    EXPECT_EQ(plain.readLine(kChange), kEmpty);
    EXPECT_EQ(cameras.readLine(kChange), kBothEmpty);
    expectQuiet(cameras);
    expectEndsCleanly(plain);
    expectEndsCleanly(cameras);
}

TEST_P(Camera, ExcludePidLeavesTheRecorderOutOfTheInputSet) {
    auto own = recorder();
    auto seen = tarnlow({"--camera"});
    expectLine(seen, both(recorderName()));
    expectEndsCleanly(seen);
    auto hidden = tarnlow({"--exclude-pid", std::to_string(own.pid()), "--camera"});
    EXPECT_EQ(hidden.readLine(5s), kBothEmpty);
    expectQuiet(hidden);
    expectEndsCleanly(hidden);
}

} // namespace
