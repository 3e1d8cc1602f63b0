#include "pipewire_props.hpp"

#include <cstdint>
#include <cstring>

#include <spa/utils/dict.h>

#include <tarnlow/decimal.hpp>

namespace tarnlow::os {

namespace {

// spa_dict_lookup gives null for a missing key, which compares here as not equal.
bool equals(const char* value, const char* expected) { return value && std::strcmp(value, expected) == 0; }

// Only these two exact spellings count; "True" or "yes" is false.
bool isTrue(const char* value) { return equals(value, "true") || equals(value, "1"); }

// A property's value as a decimal in [min, max]; nothing when there is none.
template <typename T>
std::optional<T> decimalProperty(const spa_dict* props, const char* key, T min, T max) {
    // The null test must come before the parse, which needs a text.
    const char* text = spa_dict_lookup(props, key);
    if (!text) return std::nullopt;
    return parseDecimal<T>(text, min, max);
}

} // namespace

// Fills only what properties can tell. processSeen, claim and gone keep their defaults, so a
// caller renewing a known client must carry over what it has seen.
PwClient clientFacts(const spa_dict* props) {
    PwClient facts;
    if (!props) return facts;
    // Zero stands for no serial; the registry then uses the object's id instead.
    facts.serial = decimalProperty<std::uint64_t>(props, "object.serial", 0, INT64_MAX).value_or(0);
    facts.securePid = decimalProperty<pid_t>(props, "pipewire.sec.pid", 1, INT32_MAX);
    facts.claimedPid = decimalProperty<pid_t>(props, "application.process.id", 1, INT32_MAX);
    if (const char* binary = spa_dict_lookup(props, "application.process.binary")) facts.claimedBinary = binary;
    if (const char* name = spa_dict_lookup(props, "application.name")) facts.applicationName = name;
    if (const char* id = spa_dict_lookup(props, "pipewire.access.portal.app_id")) facts.portalAppId = id;
    facts.serverFoundFlatpak = isTrue(spa_dict_lookup(props, "pipewire.sec.flatpak"));
    facts.saysPulse = equals(spa_dict_lookup(props, "client.api"), "pipewire-pulse");
    return facts;
}

NodeFacts nodeFacts(const spa_dict* props) {
    NodeFacts facts;
    if (!props) return facts;
    facts.clientId = decimalProperty<std::uint32_t>(props, "client.id", 0, UINT32_MAX);
    if (const char* mediaClass = spa_dict_lookup(props, "media.class")) facts.mediaClass = mediaClass;
    if (const char* group = spa_dict_lookup(props, "node.link-group")) facts.linkGroup = group;
    facts.peakMode =
        isTrue(spa_dict_lookup(props, "stream.monitor")) && isTrue(spa_dict_lookup(props, "resample.peaks"));
    facts.nullSink = equals(spa_dict_lookup(props, "factory.name"), "support.null-audio-sink");
    facts.pulseModule = decimalProperty<std::uint32_t>(props, "pulse.module.id", 0, UINT32_MAX);
    if (const char* name = spa_dict_lookup(props, "node.name")) facts.name = name;
    const char* factory = spa_dict_lookup(props, "factory.name");
    facts.camera = equals(factory, "api.v4l2.source") || equals(factory, "api.libcamera.source") ||
                   equals(spa_dict_lookup(props, "media.role"), "Camera");
    return facts;
}

} // namespace tarnlow::os
