/*
 * Turns the info structs libpulse hands to list and look callbacks into the snapshot's own
 * entries. Text is copied into strings, since libpulse's structs last only for the callback, and a
 * null name becomes an empty string. A client or source output is converted the same way for a
 * list as for a look between reads, so both can be compared.
 */
#include "pulse_entries.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <tarnlow/decimal.hpp>

namespace tarnlow::os {

namespace {

// Index 0 is a real entry; only PA_INVALID_INDEX means there is none.
std::optional<std::uint32_t> index(std::uint32_t value) {
    return value == PA_INVALID_INDEX ? std::nullopt : std::optional(value);
}

// A property as the client sent it: any bytes, up to the first NUL.
std::string property(const Libpulse& pulse, const pa_proplist* props, const char* key) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (!props || pulse.proplist_get(props, key, &data, &size) != 0 || !data) return {};
    const char* text = static_cast<const char*>(data);
    // The value need not end in a NUL, so size bounds the search: the five bytes "true\0" give
    // "true".
    return std::string(text, strnlen(text, size));
}

std::optional<pid_t> pidProperty(const Libpulse& pulse, const pa_proplist* props, const char* key) {
    const std::string text = property(pulse, props, key);
    // The lower bound keeps out 0 and negative numbers, which name process groups, not a process,
    // in calls such as kill.
    return parseDecimal<pid_t>(text, 1, INT32_MAX);
}

} // namespace

PaSourceOutput sourceOutput(const Libpulse& pulse, const pa_source_output_info& info) {
    const std::string peaks = property(pulse, info.proplist, "resample.peaks");
    return {index(info.client),         index(info.owner_module),
            info.corked != 0,           info.resample_method ? info.resample_method : "",
            info.sample_spec.rate,      index(info.source),
            info.name ? info.name : "", peaks == "true" || peaks == "1"};
}

PaOutputState outputState(const Libpulse& pulse, const pa_source_output_info& info) {
    PaOutputState state{
        sourceOutput(pulse, info), info.source, info.mute != 0, {}, static_cast<std::uint32_t>(info.sample_spec.format),
        info.sample_spec.channels};
    // Only the first channels slots are in use: stereo copies two values. The cap keeps a larger
    // count inside the array.
    state.volume.assign(info.volume.values,
                        info.volume.values + std::min<unsigned>(info.volume.channels, PA_CHANNELS_MAX));
    return state;
}

PaClient clientOf(const Libpulse& pulse, const pa_client_info& info) {
    return {pidProperty(pulse, info.proplist, PA_PROP_APPLICATION_PROCESS_ID),
            property(pulse, info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
            property(pulse, info.proplist, PA_PROP_APPLICATION_NAME),
            property(pulse, info.proplist, "pipewire.access.portal.app_id"),
            pidProperty(pulse, info.proplist, "pipewire.sec.pid")};
}

void addClient(PaSnapshot& snapshot, const Libpulse& pulse, const pa_client_info& info) {
    // Keyed by index, so a client listed twice keeps its later entry.
    snapshot.clients[info.index] = clientOf(pulse, info);
}
void addModule(PaSnapshot& snapshot, const Libpulse&, const pa_module_info& info) {
    snapshot.modules[info.index] = info.name ? info.name : "";
}
void addSinkInput(PaSnapshot& snapshot, const Libpulse&, const pa_sink_input_info& info) {
    snapshot.sinkInputs.push_back({index(info.client), index(info.owner_module), index(info.sink)});
}
void addSink(PaSnapshot& snapshot, const Libpulse&, const pa_sink_info& info) {
    snapshot.sinks[info.index] = {index(info.owner_module), false};
}
void addSource(PaSnapshot& snapshot, const Libpulse&, const pa_source_info& info) {
    // A source is a monitor exactly when it names a sink, sink 0 included.
    snapshot.sources.push_back(
        {index(info.owner_module), info.monitor_of_sink != PA_INVALID_INDEX, info.index, index(info.monitor_of_sink)});
}

} // namespace tarnlow::os
