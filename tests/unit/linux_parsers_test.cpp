// What the Linux layer reads from /proc, cgroups and PipeWire's properties.

#include <gtest/gtest.h>

#include <spa/utils/dict.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <sys/types.h>

#include "decimal.hpp"
#include "pipewire_props.hpp"
#include "procfs.hpp"
#include "text.hpp"

using namespace tarnlow::os;

namespace {

// The cases fix which line of the text wins. The "0::" line is taken even when it comes last, so
// the second case gives "/" and not "/user.slice/b.scope". Without it the name=systemd line is
// used, as in the third case. A list with only other controllers, such as "12:pids:/a", gives no
// path at all, which is a different result from the root path "/".
TEST(Procfs, CgroupPath) {
    struct Case {
        const char* text;
        std::optional<std::string> path;
    };
    for (const auto& c : std::vector<Case>{
             {"0::/user.slice/app-x-1.scope\n", "/user.slice/app-x-1.scope"},
             {"12:pids:/a\n1:name=systemd:/user.slice/b.scope\n0::/\n", "/"},
             {"12:pids:/a\n1:name=systemd:/user.slice/b.scope\n", "/user.slice/b.scope"},
             {"12:pids:/a\n", std::nullopt},
             {"", std::nullopt},
             {"garbage", std::nullopt},
         })
        EXPECT_EQ(parseCgroupPath(c.text), c.path) << c.text;
}

// The id is the part of the unit's name that is left once "app-", a possible launcher and the
// trailing number or "@" instance are taken off. Escapes must be undone after the name is split at
// its hyphens: in Evolution\x2dalarm\x2dnotify the two hyphens belong to the id, and undoing them
// first would yield extra fields, which the a-b-c-d-e case shows are refused.
TEST(Procfs, XdgApplicationId) {
    struct Case {
        const char* path;
        std::optional<std::string> id;
    };
    const std::string prefix = "/user.slice/user-1000.slice/user@1000.service/app.slice/";
    for (const auto& c : std::vector<Case>{
             {"/app-gnome-org.gnome.Terminal-1234.scope", "org.gnome.Terminal"},
             {"/app-org.kde.konsole-1234.scope", "org.kde.konsole"},
             {"/app-flatpak-org.mozilla.firefox-12.scope", "org.mozilla.firefox"},
             {"/app-org.kde.konsole@a1b2.service", "org.kde.konsole"},
             {"/app-gnome-org.gnome.Evolution\\x2dalarm\\x2dnotify-2121.scope", "org.gnome.Evolution-alarm-notify"},
             {"/app-gnome-org.gnome.Nautilus.service", "org.gnome.Nautilus"},
             {"/snap.firefox.firefox-5f5e1b2c-0000-4e5f-9a1c-000000000000.scope", "firefox"},
             {"/app-test-org.example.Rec-42.scope", "org.example.Rec"},
             {"/app-test-bad\\xff\\x22-42.scope", "bad\xff\""},
             {"/app-x-\\x4-1.scope", "\\x4"},             // a broken escape stays as it is
             {"/app-org.example.A-1.scope/sub", "org.example.A"}, // innermost unit that names one
             {"/user.slice/user-1000.slice/session-2.scope", std::nullopt},
             {"/app.slice/app-a-b-c-d-e.scope", std::nullopt}, // too many fields
             {"/app-.scope", std::nullopt},
             {"/snap..scope", std::nullopt},
             {"/", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(xdgApplicationId(c.path), c.id) << c.path;
        // The prefix already ends in a slash, so the path's own leading slash is skipped. The
        // empty path has no character to skip, and stepping past its terminator would read out of
        // bounds, hence the test of the first character.
        EXPECT_EQ(xdgApplicationId(prefix + (c.path[0] ? c.path + 1 : "")), c.id) << c.path;
    }
}

// The "Pid:" line stands before "PPid:" in the first text, so a search that matched the shorter
// key would return 9 instead of 42. Zero is a valid answer, as the kernel reports it for a process
// with no visible parent, while a negative or half-numeric value gives nothing.
TEST(Procfs, ParentPidAndExecutableName) {
    EXPECT_EQ(parseParentPid("Name:\tx\nPid:\t9\nPPid:\t42\n"), 42);
    EXPECT_EQ(parseParentPid("PPid:\t0\n"), 0);
    EXPECT_EQ(parseParentPid("PPid:\t-3\n"), std::nullopt);
    EXPECT_EQ(parseParentPid("PPid:\t4x\n"), std::nullopt);
    EXPECT_EQ(parseParentPid("Pid:\t9\n"), std::nullopt);
    EXPECT_EQ(executableName("/usr/bin/pw-cat"), "pw-cat");
    // Linux adds " (deleted)" to the target of a process's exe link once the file has been removed
    // or replaced, so the suffix has to go before names are compared.
    EXPECT_EQ(executableName("/usr/lib/chromium/chromium (deleted)"), "chromium");
    EXPECT_EQ(executableName("plain"), "plain");
    // This reads the running test's own entry in /proc and checks it against what the system call
    // says, so it needs a mounted /proc.
    EXPECT_EQ(parentPidOf(getpid()), getppid());
    EXPECT_EQ(parentPidOf(-1), std::nullopt);
}

// Every reader of numbers takes the same form: all of the text, an optional
// '-' and digits, within the type and the bounds asked for.
TEST(Decimal, WholeTextWithinTypeAndBounds) {
    // One text is read as three types, because the same digits can fit one and not another:
    // "2147483648" is one more than pid_t holds but fits both 64-bit types, and
    // "9223372036854775808" fits only the unsigned one.
    struct Case {
        const char* text;
        std::optional<std::int64_t> wide;  // as std::int64_t, full range
        std::optional<pid_t> pid;          // as pid_t in 1..max, as pids are read
        std::optional<std::uint64_t> inode; // as an unsigned 64-bit number
    };
    constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
    // The lowest value cannot be written as a plain literal: the minus sign is applied to
    // 9223372036854775808, which is already too large for the signed type.
    constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();
    for (const auto& c : std::vector<Case>{
             {"42", 42, 42, 42u},
             {"007", 7, 7, 7u},
             {"0", 0, std::nullopt, 0u},
             {"-0", 0, std::nullopt, 0u},
             {"-1", -1, std::nullopt, std::nullopt},
             {"2147483647", 2147483647, 2147483647, 2147483647u},
             {"2147483648", 2147483648, std::nullopt, 2147483648u},   // beyond pid_t
             {"9223372036854775807", kInt64Max, std::nullopt, 9223372036854775807u},
             {"9223372036854775808", std::nullopt, std::nullopt, 9223372036854775808u},
             {"-9223372036854775808", kInt64Min, std::nullopt, std::nullopt},
             {"-9223372036854775809", std::nullopt, std::nullopt, std::nullopt},
             {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt}, // beyond 64 bits
             {"", std::nullopt, std::nullopt, std::nullopt},
             {"-", std::nullopt, std::nullopt, std::nullopt},
             {"--1", std::nullopt, std::nullopt, std::nullopt},
             {"+1", std::nullopt, std::nullopt, std::nullopt},
             {" 1", std::nullopt, std::nullopt, std::nullopt},
             {"1 ", std::nullopt, std::nullopt, std::nullopt},
             {"1\n", std::nullopt, std::nullopt, std::nullopt},
             {"4x", std::nullopt, std::nullopt, std::nullopt},
             {"0x10", std::nullopt, std::nullopt, std::nullopt},
             {"1.0", std::nullopt, std::nullopt, std::nullopt},
             {"\xd9\xa1", std::nullopt, std::nullopt, std::nullopt}, // a digit, but not an ASCII one
         }) {
        EXPECT_EQ(parseDecimal<std::int64_t>(c.text), c.wide) << c.text;
        // The lower bound of 1 is what turns "0" and "-0" into no value here, though both read as
        // 0 in the other two columns.
        EXPECT_EQ(parseDecimal<pid_t>(c.text, 1), c.pid) << c.text;
        // An unsigned type does not rule out the sign itself: "-0" gives 0, and "-1" fails because
        // its value is out of range.
        EXPECT_EQ(parseDecimal<std::uint64_t>(c.text), c.inode) << c.text;
    }
    // Bounds are inclusive, and bytes after a NUL still count against the text.
    EXPECT_EQ(parseDecimal<int>("10", 0, 10), 10);
    EXPECT_EQ(parseDecimal<int>("11", 0, 10), std::nullopt);
    EXPECT_EQ(parseDecimal<std::uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(parseDecimal<std::uint32_t>("4294967296"), std::nullopt);
    // The length of 4 is given because a string_view made from the bare literal would end at the
    // NUL and see a valid "12". The literal is split so that "\0" and "3" are not read together as
    // the single octal escape "\03".
    EXPECT_EQ(parseDecimal<int>(std::string_view("12\0" "3", 4)), std::nullopt);
}

// Valid sequences pass unchanged, and each byte that cannot be part of one becomes U+FFFD, the
// bytes EF BF BD. The replacement goes by byte, not by sequence: the three bytes of the surrogate
// yield three marks, and a lone lead byte yields one.
TEST(Text, RepairUtf8) {
    EXPECT_EQ(tarnlow::detail::repairUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
    // The literals are split before "b" because a hex escape takes in every hex digit that follows
    // it, and "b" is one.
    EXPECT_EQ(tarnlow::detail::repairUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(tarnlow::detail::repairUtf8("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(tarnlow::detail::repairUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // a surrogate
}

// The dictionary points into the vector's storage and copies nothing, so the vector must outlive
// it and must not grow meanwhile. The callers keep theirs in a local variable for that reason.
spa_dict dictOf(const std::vector<spa_dict_item>& items) {
    return SPA_DICT_INIT(items.data(), static_cast<uint32_t>(items.size()));
}

TEST(PipeWireProps, Client) {
    std::vector<spa_dict_item> items = {
        SPA_DICT_ITEM_INIT("pipewire.sec.pid", "42"), SPA_DICT_ITEM_INIT("client.api", "pipewire-pulse"),
        SPA_DICT_ITEM_INIT("application.process.id", "77"),
        SPA_DICT_ITEM_INIT("application.process.binary", "pacat")};
    auto dict = dictOf(items);
    auto facts = clientFacts(&dict);
    // The two pids differ on purpose, 42 and 77, so that a mix-up of the server's key with the one
    // the client sets itself would show.
    EXPECT_EQ(facts.securePid, 42);
    EXPECT_EQ(facts.claimedPid, 77);
    EXPECT_EQ(facts.claimedBinary, "pacat");

    // Both keys follow the same rule of a whole decimal number from 1 up to the largest pid_t. 0
    // and -1 are below it, 99999999999 is above it, and the rest are not plain numbers.
    for (const char* pid : {"0", "-1", "4x", "", "99999999999", " 5"}) {
        std::vector<spa_dict_item> bad = {SPA_DICT_ITEM_INIT("pipewire.sec.pid", pid),
                                          SPA_DICT_ITEM_INIT("application.process.id", pid)};
        auto badDict = dictOf(bad);
        auto badFacts = clientFacts(&badDict);
        EXPECT_EQ(badFacts.securePid, std::nullopt) << pid;
        EXPECT_EQ(badFacts.claimedPid, std::nullopt) << pid;
    }
    // A null dictionary is accepted and gives facts with nothing set.
    EXPECT_FALSE(clientFacts(nullptr).securePid);
}

TEST(PipeWireProps, Node) {
    std::vector<spa_dict_item> meter = {
        SPA_DICT_ITEM_INIT("media.class", "Stream/Input/Audio"), SPA_DICT_ITEM_INIT("client.id", "31"),
        SPA_DICT_ITEM_INIT("stream.monitor", "true"), SPA_DICT_ITEM_INIT("resample.peaks", "true"),
        SPA_DICT_ITEM_INIT("node.link-group", "loopback-1-2"),
        SPA_DICT_ITEM_INIT("factory.name", "support.null-audio-sink")};
    auto dict = dictOf(meter);
    auto facts = nodeFacts(&dict);
    EXPECT_EQ(facts.mediaClass, "Stream/Input/Audio");
    EXPECT_EQ(facts.clientId, 31u);
    EXPECT_TRUE(facts.peakMode);
    EXPECT_EQ(facts.linkGroup, "loopback-1-2");
    EXPECT_TRUE(facts.nullSink);

    // Same class and monitor flag as before but without resample.peaks, which shows that this
    // second property is needed for peakMode.
    std::vector<spa_dict_item> monitorOnly = {SPA_DICT_ITEM_INIT("media.class", "Stream/Input/Audio"),
                                              SPA_DICT_ITEM_INIT("stream.monitor", "true")};
    dict = dictOf(monitorOnly);
    EXPECT_FALSE(nodeFacts(&dict).peakMode) << "a monitor flag alone still gets audio";
    EXPECT_EQ(nodeFacts(nullptr).mediaClass, "");
}

} // namespace
