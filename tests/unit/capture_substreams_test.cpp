/*
 * Gives parseSubstreamStatus and readCaptureSubstreams made-up /proc/asound content and checks
 * what they report. The parser gets status text directly; the reader gets a temporary tree written
 * from a map of relative paths to text, and its result is compared entry by entry, order included.
 * In these cases only the text "closed" makes a substream closed: whatever is missing or makes no
 * sense leaves it open without an owner.
 */
#include "capture_substreams.hpp"

#include "alsa_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

namespace fs = std::filesystem;
using namespace tarnlow::os::alsa;
using tarnlow::testing::TempDir;
using tarnlow::testing::write;

namespace {

// Shared by both tests; its owner 4242 is the number expected wherever this text is found. The key
// is padded before the colon here and unpadded in some cases below, and both forms must parse.
const std::string kRunning =
    "state: RUNNING\nowner_pid   : 4242\ntrigger_time: 12.5\ntstamp      : 0.0\ndelay       : 0\n"
    "avail       : 0\navail_max   : 1024\n-----\nhw_ptr      : 96\nappl_ptr    : 96\n";

} // namespace

TEST(SubstreamStatus, KernelTextAndGarbage) {
    // open and owner are separate expectations, as a substream can be open while nobody can be
    // named as its owner.
    struct Case {
        const char* what;
        std::string text;
        bool open;
        std::optional<pid_t> owner;
    };
    // An owner counts only as a whole positive number that fits: 12abc, -5, 0 and the row of nines
    // give none, yet the substream stays open. Of repeated keys the first wins, so the owner is 3
    // and not 4. The binary text is joined from two pieces because an A straight after \xff would
    // be read as part of the escape.
    const std::vector<Case> cases = {
        {"closed", "closed\n", false, std::nullopt},
        {"running", kRunning, true, 4242},
        {"prepared", "state: PREPARED\nowner_pid   : 17\n", true, 17},
        {"opener in another pid namespace", "state: RUNNING\nowner_pid   : 0\n", true, std::nullopt},
        {"status error", "error -19\n", true, std::nullopt},
        {"empty (unreadable)", "", true, std::nullopt},
        {"garbage owner", "state: XRUN\nowner_pid: 12abc\n", true, std::nullopt},
        {"negative owner", "state: RUNNING\nowner_pid: -5\n", true, std::nullopt},
        {"huge owner", "state: RUNNING\nowner_pid: 99999999999999999999\n", true, std::nullopt},
        {"no newline at the end", "state: DRAINING\nowner_pid : 9", true, 9},
        {"binary state", "state: \x01\xff" + std::string(500, 'A') + "\n", true, std::nullopt},
        {"first of repeated keys", "state: PAUSED\nowner_pid: 3\nstate: RUNNING\nowner_pid: 4\n", true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto status = parseSubstreamStatus(c.text);
        EXPECT_EQ(status.open, c.open);
        EXPECT_EQ(status.owner, c.owner);
    }
}

// Fixture trees shaped like /proc/asound: what is found, in order, and what is left out.
TEST(CaptureSubstreams, FixtureTrees) {
    struct Expected {
        int card, device, subdevice;
        bool open;
        std::optional<pid_t> owner;
        std::string id;
    };
    struct Case {
        const char* what;
        // Keys are paths below the root. The map sorts them as text, so card10 is written before
        // card2 and the order of creation does not already give the expected one.
        std::map<std::string, std::string> files;
        std::vector<Expected> expected;
    };
    const std::string cards = " 0 [Loopback       ]: Loopback - Loopback\n                      Loopback 1\n";
    // As text "card10" sorts before "card2" and "pcm10c" before "pcm2c"; the expected order goes
    // by number: card 2, then card 10 with device 2 before 10. The id comes from the card's id
    // file without its newline, and is empty for card 2, which has no such file.
    const std::vector<Case> cases = {
        {"no cards", {{"version", "Advanced Linux Sound Architecture Driver Version k6.1.\n"}}, {}},
        {"loopback: a running capture, a closed one, playback left out",
         {{"cards", cards},
          {"card0/id", "Loopback\n"},
          {"card0/pcm0p/sub0/status", kRunning},
          {"card0/pcm0c/sub0/status", "closed\n"},
          {"card0/pcm1c/sub0/status", kRunning},
          {"card0/pcm1c/sub1/status", "closed\n"},
          {"card0/pcm1c/info", "card: 0\n"}},
         {{0, 0, 0, false, std::nullopt, "Loopback"},
          {0, 1, 0, true, 4242, "Loopback"},
          {0, 1, 1, false, std::nullopt, "Loopback"}}},
        {"numeric order, not name order; names that only look alike left out",
         {{"card10/id", "PCH\n"},
          {"card10/pcm10c/sub0/status", "state: PREPARED\nowner_pid: 7\n"},
          {"card10/pcm2c/sub0/status", "closed\n"},
          {"card2/pcm0c/sub0/status", "closed\n"},
          {"card2/pcm0cx/sub0/status", kRunning},
          {"card2/pcmc/sub0/status", kRunning},
          {"cardx/pcm0c/sub0/status", kRunning},
          {"Loopback/pcm0c/sub0/status", kRunning}},
         {{2, 0, 0, false, std::nullopt, ""}, {10, 2, 0, false, std::nullopt, "PCH"}, {10, 10, 0, true, 7, "PCH"}}},
        {"a substream without a status file counts as open",
         {{"card0/pcm0c/sub0/info", "card: 0\n"}},
         {{0, 0, 0, true, std::nullopt, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case, removed at the end of the round, so no card is left over for
        // the next.
        TempDir root;
        for (const auto& [path, text] : c.files) write(root.path() / path, text);
        // Holds for the tree with only a version file too: having no cards is different from not
        // being readable.
        EXPECT_TRUE(readable(root.path()));
        const auto found = readCaptureSubstreams(root.path());
        // Must stop the test on a difference, since the loop indexes expected by the size of
        // found.
        ASSERT_EQ(found.size(), c.expected.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(found[i].card, c.expected[i].card);
            EXPECT_EQ(found[i].device, c.expected[i].device);
            EXPECT_EQ(found[i].subdevice, c.expected[i].subdevice);
            EXPECT_EQ(found[i].status.open, c.expected[i].open);
            EXPECT_EQ(found[i].status.owner, c.expected[i].owner);
            EXPECT_EQ(found[i].cardId, c.expected[i].id);
        }
    }
}

TEST(CaptureSubstreams, MissingRoot) {
    TempDir root;
    // The reader gives an empty list here just as it does for a tree without cards, so only
    // readable tells the two apart.
    EXPECT_FALSE(readable(root.path() / "absent"));
    EXPECT_TRUE(readCaptureSubstreams(root.path() / "absent").empty());
}
