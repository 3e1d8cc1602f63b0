// What the Linux layer reads from PipeWire's properties.

#include <gtest/gtest.h>

#include <spa/utils/dict.h>

#include <cstdint>
#include <vector>

#include "pipewire_props.hpp"

using namespace tarnlow::os;

namespace {

// The dict only points at the vector's storage, so the vector must outlive it and must not grow
// while the dict is in use.
spa_dict dictOf(const std::vector<spa_dict_item>& items) {
    return SPA_DICT_INIT(items.data(), static_cast<uint32_t>(items.size()));
}

TEST(PipeWireProps, Client) {
    std::vector<spa_dict_item> items = {
        SPA_DICT_ITEM_INIT("pipewire.sec.pid", "42"), SPA_DICT_ITEM_INIT("client.api", "pipewire-pulse"),
        SPA_DICT_ITEM_INIT("application.process.id", "77"), SPA_DICT_ITEM_INIT("application.process.binary", "pacat")};
    auto dict = dictOf(items);
    auto facts = clientFacts(&dict);
    EXPECT_EQ(facts.securePid, 42);
    EXPECT_EQ(facts.claimedPid, 77);
    EXPECT_EQ(facts.claimedBinary, "pacat");

    // Each string breaks the rule that a pid is a whole, positive decimal number: zero, a
    // negative, trailing text, nothing at all, a value too large for a 32-bit pid, and a leading
    // blank, which strtol alone would skip.
    for (const char* pid : {"0", "-1", "4x", "", "99999999999", " 5"}) {
        // Both keys get the same string, so the secure and the claimed pid are held to the same
        // parsing.
        std::vector<spa_dict_item> bad = {SPA_DICT_ITEM_INIT("pipewire.sec.pid", pid),
                                          SPA_DICT_ITEM_INIT("application.process.id", pid)};
        auto badDict = dictOf(bad);
        auto badFacts = clientFacts(&badDict);
        EXPECT_EQ(badFacts.securePid, std::nullopt) << pid;
        EXPECT_EQ(badFacts.claimedPid, std::nullopt) << pid;
    }
    // A null dict is accepted and yields no pid.
    EXPECT_FALSE(clientFacts(nullptr).securePid);
}

TEST(PipeWireProps, Node) {
    // This stream sets both stream.monitor and resample.peaks; the second list below drops the
    // latter and must no longer count as peak mode.
    std::vector<spa_dict_item> meter = {SPA_DICT_ITEM_INIT("media.class", "Stream/Input/Audio"),
                                        SPA_DICT_ITEM_INIT("client.id", "31"),
                                        SPA_DICT_ITEM_INIT("stream.monitor", "true"),
                                        SPA_DICT_ITEM_INIT("resample.peaks", "true"),
                                        SPA_DICT_ITEM_INIT("node.link-group", "loopback-1-2"),
                                        SPA_DICT_ITEM_INIT("factory.name", "support.null-audio-sink")};
    auto dict = dictOf(meter);
    auto facts = nodeFacts(&dict);
    EXPECT_EQ(facts.mediaClass, "Stream/Input/Audio");
    EXPECT_EQ(facts.clientId, 31u);
    EXPECT_TRUE(facts.peakMode);
    EXPECT_EQ(facts.linkGroup, "loopback-1-2");
    EXPECT_TRUE(facts.nullSink);

    std::vector<spa_dict_item> monitorOnly = {SPA_DICT_ITEM_INIT("media.class", "Stream/Input/Audio"),
                                              SPA_DICT_ITEM_INIT("stream.monitor", "true")};
    // The same dict variable now points into monitorOnly, which therefore has to stay alive
    // through the next call.
    dict = dictOf(monitorOnly);
    EXPECT_FALSE(nodeFacts(&dict).peakMode) << "a monitor flag alone still gets audio";
    EXPECT_EQ(nodeFacts(nullptr).mediaClass, "");
}

} // namespace
