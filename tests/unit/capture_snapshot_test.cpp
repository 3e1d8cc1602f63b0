// One read assembled from every source: the server's picture, the kernel's
// view, the ledger; made anew only when something changed.

#include <gtest/gtest.h>

#include "alsa_fixture.hpp"
#include "capture_snapshot.hpp"
#include "fake_process_facts.hpp"
#include "ledger_fixture.hpp"

#include <linux/videodev2.h>

using namespace tarnlow::os;
using namespace tarnlow::os::testing;
using tarnlow::testing::TempDir;
using tarnlow::testing::write;

namespace {

using namespace std::chrono_literals;
using Clock = CaptureSnapshot::Clock;
const auto kStart = Clock::time_point{} + 1h;

// What the test makes its server say.
struct Told {
    bool answers = true;  // whether it gives a picture
    bool connects = true; // whether it answers at all when looked for
    bool outdated = false;
    CapturePicture picture;
    int looks = 0; // times it was looked for
};

class FakeServer final : public SoundServer {
public:
    FakeServer(Told& told, Generation& changes) : told_(told), changes_(changes) {}
    const CapturePicture* capturePicture() override {
        if (!told_.answers) return nullptr;
        if (told_.picture != shown_) {
            shown_ = told_.picture;
            changes_.bump();
        }
        return &shown_;
    }
    bool lastPictureOutdated() const override { return told_.outdated; }
    void setChangeHandler(std::function<void()>) override {}
    std::optional<ServerMemory> sharedMemory() override { return std::nullopt; }

private:
    Told& told_;
    Generation& changes_;
    CapturePicture shown_;
};

// A kernel with ALSA (and nobody holding a capture device), or none.
struct Kernel {
    TempDir root;
    alsa::KernelPaths paths{root.path() / "asound", root.path() / "snd", root.path() / "proc"};
    explicit Kernel(bool alsa) {
        if (alsa) write(paths.asound / "cards", " 0 [Loopback       ]: Loopback - Loopback\n");
    }
};

// A /dev with one camera, whose holders the test says.
struct Cameras {
    TempDir root;
    std::map<std::string, std::vector<pid_t>> holders; // by node
    Cameras() { write(root.path() / "video0", ""); }
    std::unique_ptr<video::KernelCameraView> view(Generation& changes) {
        return std::make_unique<video::KernelCameraView>(
            changes, root.path(),
            [](const std::filesystem::path&) {
                return std::optional(video::VideoCapabilities{V4L2_CAP_VIDEO_CAPTURE, "vivid"});
            },
            [this](const std::vector<std::string>&) { return holders; });
    }
    std::string node() const { return (root.path() / "video0").string(); }
};

struct Snapshot {
    fakes::FakeFacts facts;
    fakes::FakeEnds ends;
    Told server;
    Kernel kernel;
    Cameras cameras;
    std::vector<Clock::time_point> pollsAsked;
    CaptureSnapshot snapshot;

    explicit Snapshot(bool alsa = true)
        : kernel(alsa), snapshot(
                            facts, ends,
                            [this](ClientEvents&, Generation& changes) -> std::unique_ptr<SoundServer> {
                                ++server.looks;
                                if (!server.connects) return nullptr;
                                return std::make_unique<FakeServer>(server, changes);
                            },
                            {nullptr, [this](Clock::time_point at) { pollsAsked.push_back(at); }}, kernel.paths,
                            [this](Generation& changes) { return cameras.view(changes); }) {}

    // The processes of a read, of a medium; nothing when it failed.
    std::optional<std::vector<pid_t>> read(Clock::time_point now, Medium medium = Medium::Audio) {
        const auto* reported = snapshot.read(now);
        if (!reported) return std::nullopt;
        std::vector<pid_t> pids;
        for (const auto& [pid, process] : (*reported)[static_cast<std::size_t>(medium)].processes) pids.push_back(pid);
        return pids;
    }
};

TEST(CaptureSnapshot, AssembledAnewOnlyWhenSomethingChanged) {
    Snapshot s;
    s.server.picture = picture({native(1, 30)}, 1, 10);
    EXPECT_EQ(s.read(kStart), std::vector<pid_t>{30});
    const int asked = s.facts.aliveAsks;
    EXPECT_EQ(s.read(kStart + 2s), std::vector<pid_t>{30});
    EXPECT_EQ(s.facts.aliveAsks, asked) << "nothing changed: nothing asked";

    s.server.picture = picture({native(1, 30), native(2, 31)}, 2, 10);
    EXPECT_EQ(s.read(kStart + 4s), (std::vector<pid_t>{30, 31}));
    // A kept process that ends is news, whoever tells of nothing else.
    s.ends.end(31);
    s.facts.dead = {31};
    EXPECT_EQ(s.read(kStart + 6s), std::vector<pid_t>{30});
}

TEST(CaptureSnapshot, APictureThatCountsWhatHasStoppedAsksForARead) {
    Snapshot s;
    s.server.outdated = true;
    s.read(kStart);
    EXPECT_EQ(s.pollsAsked, std::vector<Clock::time_point>{kStart});
}

TEST(CaptureSnapshot, TheKernelAloneUntilAServerAnswersAndALostServerFails) {
    Snapshot s;
    s.server.connects = false;
    EXPECT_EQ(s.read(kStart), std::vector<pid_t>{});
    EXPECT_EQ(s.read(kStart + 1s), std::vector<pid_t>{});
    EXPECT_EQ(s.server.looks, 1) << "looked for again only after a while";
    s.server.connects = true;
    s.server.picture = picture({native(1, 30)}, 1, 10);
    EXPECT_EQ(s.read(kStart + CaptureSnapshot::kRetry), std::vector<pid_t>{30});
    s.server.answers = false;
    EXPECT_EQ(s.read(kStart + 10s), std::nullopt) << "a server once read and lost is a failed read";
}

// Cameras are watched from the first ask on, the kernel's view of them read
// at every read: what it finds anew is news, whatever else tells of nothing.
TEST(CaptureSnapshot, CamerasFromTheFirstAskOn) {
    Snapshot s;
    s.cameras.holders[s.cameras.node()] = {77};
    EXPECT_EQ(s.read(kStart, Medium::Camera), std::vector<pid_t>{}) << "not watched yet";
    EXPECT_TRUE(s.snapshot.watchCameras());
    EXPECT_FALSE(s.snapshot.watchCameras());
    EXPECT_EQ(s.read(kStart + 1s, Medium::Camera), std::vector<pid_t>{77});
    EXPECT_EQ(s.read(kStart + 1s, Medium::Audio), std::vector<pid_t>{});
    s.cameras.holders.clear(); // closed where the watch cannot see it: the slow look tells
    EXPECT_EQ(s.read(kStart + 2s + video::KernelCameraView::kSlowLook, Medium::Camera), std::vector<pid_t>{});
}

TEST(CaptureSnapshot, NeitherAServerNorTheKernelIsAFailedRead) {
    Snapshot s(false);
    s.server.connects = false;
    EXPECT_EQ(s.read(kStart), std::nullopt);
}

} // namespace
