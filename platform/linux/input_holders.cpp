// The input holders on Linux: one per application process that owns a
// capturing stream, as the sound server shows it, or that holds an ALSA
// capture device open, as the kernel shows it.

#include <tarnlow/core_audio_processes.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linux_holders.hpp"
#include "pidfds.hpp"
#include "process_names.hpp"

namespace tarnlow {

namespace {

constexpr const char* kListError = "cannot read the audio process list";

// The caller's hints, kept here: the Linux layer is who tells them.
CoreAudioProcesses::PollHints& pollHints() {
    static CoreAudioProcesses::PollHints hints;
    return hints;
}

std::unique_ptr<os::SoundServer> connectServer(os::ClientEvents& events, os::Generation& changes) {
    if (auto server = os::connectPipeWire(events, changes, os::readPulseModules)) return server;
    return os::connectPulseAudio(events, changes);
}

} // namespace

namespace os {

CaptureSnapshot& linuxSnapshot() {
    // Never destroyed: the process ends by exit(), and a connection torn down
    // then would only cost time.
    static auto* snapshot = new CaptureSnapshot(os::systemProcessFacts(), os::loopProcessEnds(), connectServer,
                                                {[] {
                                                     if (auto& changed = pollHints().changed) changed();
                                                 },
                                                 [](os::CaptureSnapshot::Clock::time_point at) {
                                                     if (auto& pollAt = pollHints().pollAt) pollAt(at);
                                                 }});
    return *snapshot;
}

// Each holder's text is made UTF-8 by the holder.
std::vector<InputHolder> holdersOf(const Reported& reported, ProcessFacts& facts) {
    std::vector<InputHolder> holders;
    holders.reserve(reported.processes.size() + reported.namedOnly.size());
    for (const auto& [pid, process] : reported.processes) {
        auto named = namedProcess(process, facts);
        holders.emplace_back(pid, named.responsiblePid, std::move(named.name), std::move(named.applicationId));
    }
    for (const auto& name : reported.namedOnly) holders.emplace_back(0, 0, name, name);
    return holders;
}

} // namespace os

void CoreAudioProcesses::setPollHints(PollHints hints) { pollHints() = std::move(hints); }

std::vector<InputHolder> CoreAudioProcesses::holders() {
    auto& taken = os::linuxSnapshot();
    const auto* reported = taken.read();
    if (!reported) throw ReadError(kListError);
    // The processes of the last read, and nothing learnt of them since: the
    // same holders.
    static std::optional<std::pair<std::uint64_t, std::vector<InputHolder>>> last;
    if (!last || last->first != taken.assemblies())
        last.emplace(taken.assemblies(),
                     os::holdersOf((*reported)[static_cast<std::size_t>(os::Medium::Audio)], taken.facts()));
    return last->second;
}

} // namespace tarnlow
