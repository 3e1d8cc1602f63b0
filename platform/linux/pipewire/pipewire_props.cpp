#include "pipewire_props.hpp"

#include <charconv>
#include <cstring>

#include <spa/utils/dict.h>

namespace tarnlow::os {

namespace {

bool equals(const char* value, const char* expected) { return value && std::strcmp(value, expected) == 0; }

bool isTrue(const char* value) { return equals(value, "true") || equals(value, "1"); }

template <typename T>
std::optional<T> parseId(const char* text, std::int64_t min, std::int64_t max) {
    auto value = parseDecimal(text);
    if (!value || *value < min || *value > max) return std::nullopt;
    return static_cast<T>(*value);
}

} // namespace

std::optional<std::int64_t> parseDecimal(const char* text) {
    if (!text) return std::nullopt;
    std::int64_t value = 0;
    auto end = text + std::strlen(text);
    auto [last, error] = std::from_chars(text, end, value);
    if (error != std::errc() || last != end || last == text) return std::nullopt;
    return value;
}

PwClient clientFacts(const spa_dict* props) {
    PwClient facts;
    if (!props) return facts;
    facts.serial = parseId<std::uint64_t>(spa_dict_lookup(props, "object.serial"), 0, INT64_MAX).value_or(0);
    facts.securePid = parseId<pid_t>(spa_dict_lookup(props, "pipewire.sec.pid"), 1, INT32_MAX);
    facts.claimedPid = parseId<pid_t>(spa_dict_lookup(props, "application.process.id"), 1, INT32_MAX);
    if (const char* binary = spa_dict_lookup(props, "application.process.binary")) facts.claimedBinary = binary;
    return facts;
}

NodeFacts nodeFacts(const spa_dict* props) {
    NodeFacts facts;
    if (!props) return facts;
    facts.clientId = parseId<std::uint32_t>(spa_dict_lookup(props, "client.id"), 0, UINT32_MAX);
    if (const char* mediaClass = spa_dict_lookup(props, "media.class")) facts.mediaClass = mediaClass;
    if (const char* group = spa_dict_lookup(props, "node.link-group")) facts.linkGroup = group;
    facts.peakMode =
        isTrue(spa_dict_lookup(props, "stream.monitor")) && isTrue(spa_dict_lookup(props, "resample.peaks"));
    facts.nullSink = equals(spa_dict_lookup(props, "factory.name"), "support.null-audio-sink");
    return facts;
}

} // namespace tarnlow::os
