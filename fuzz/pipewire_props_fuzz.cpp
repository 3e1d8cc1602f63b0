// PipeWire property dictionaries. The input split on NUL gives keys and values
// in turn (a last key without a value has a null one); the dictionary is read as
// a client's and as a node's properties, and every value as a decimal.

#include <cstring>
#include <limits>

#include <spa/utils/dict.h>

#include "check.hpp"
#include "pipewire_props.hpp"
#include <tarnlow/decimal.hpp>

namespace {

using namespace tarnlow::os;
using tarnlow::parseDecimal;

// spa_dict_lookup's answer without the library: the first item with the key.
const char* lookup(const std::vector<spa_dict_item>& items, const char* key) {
    for (const auto& item : items)
        if (std::strcmp(item.key, key) == 0) return item.value;
    return nullptr;
}

std::optional<std::int64_t> expectedDecimal(const char* text) {
    if (!text) return std::nullopt;
    auto value = fuzz::decimalIn(text, false, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

template <typename T>
std::optional<T> expectedId(const char* text, std::int64_t min, std::int64_t max) {
    auto value = expectedDecimal(text);
    if (!value || *value < min || *value > max) return std::nullopt;
    return static_cast<T>(*value);
}

bool is(const char* value, const char* expected) { return value && std::strcmp(value, expected) == 0; }

// Every property's text read as a decimal, as the readers of properties do.
std::optional<std::int64_t> decimal(const char* text) { return text ? parseDecimal<std::int64_t>(text) : std::nullopt; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto pieces = fuzz::splitOnNul(fuzz::text(data, size));
    std::vector<spa_dict_item> items;
    for (std::size_t i = 0; i < pieces.size(); i += 2)
        items.push_back(SPA_DICT_ITEM_INIT(pieces[i].c_str(), i + 1 < pieces.size() ? pieces[i + 1].c_str() : nullptr));
    const spa_dict dict = SPA_DICT_INIT(items.data(), static_cast<std::uint32_t>(items.size()));

    for (const auto& item : items) {
        FUZZ_CHECK(decimal(item.key) == expectedDecimal(item.key));
        FUZZ_CHECK(decimal(item.value) == expectedDecimal(item.value));
    }

    const auto client = clientFacts(&dict);
    FUZZ_CHECK(!client.securePid || *client.securePid > 0);
    FUZZ_CHECK(!client.claimedPid || *client.claimedPid > 0);
    FUZZ_CHECK(client.securePid == expectedId<pid_t>(lookup(items, "pipewire.sec.pid"), 1, INT32_MAX));
    FUZZ_CHECK(client.claimedPid == expectedId<pid_t>(lookup(items, "application.process.id"), 1, INT32_MAX));
    const char* binary = lookup(items, "application.process.binary");
    FUZZ_CHECK(client.claimedBinary == (binary ? binary : ""));

    const auto node = nodeFacts(&dict);
    auto text = [&](const char* key) {
        const char* value = lookup(items, key);
        return std::string(value ? value : "");
    };
    FUZZ_CHECK(node.mediaClass == text("media.class"));
    FUZZ_CHECK(node.linkGroup == text("node.link-group"));
    FUZZ_CHECK(node.clientId == expectedId<std::uint32_t>(lookup(items, "client.id"), 0, UINT32_MAX));
    auto on = [&](const char* key) { return is(lookup(items, key), "true") || is(lookup(items, key), "1"); };
    FUZZ_CHECK(node.peakMode == (on("stream.monitor") && on("resample.peaks")));
    FUZZ_CHECK(node.nullSink == is(lookup(items, "factory.name"), "support.null-audio-sink"));

    // Without properties nothing is known.
    FUZZ_CHECK(!clientFacts(nullptr).securePid && !clientFacts(nullptr).claimedPid &&
               nodeFacts(nullptr).mediaClass.empty());
    return 0;
}
