#pragma once

// One poll on a PulseAudio server, beside `pactl -f json list source-outputs`
// on the same server. The Linux layer keeps the first server it meets, so this
// runs in a process of its own, forked before this one reads any server.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

struct PulseAudioPoll {
    int streams = 0;
    int processes = 0;
    double pollCpuUs = 0; // this process's CPU per poll (holders() + inputBundleIds() + Change::next)
    double pollWallUs = 0;
    double pactlCpuUs = 0; // the child's own CPU per run, exec to exit
};

// Starts a private PulseAudio daemon (tests/sound-server.sh) and, for each
// stream count, capture clients of the pulse API (alternately on the
// microphone and the speaker's monitor: a source takes at most 256 streams),
// then measures. Medians of three repetitions. Stops everything it started,
// also on SIGINT or SIGTERM. Nothing when it could not run.
std::optional<std::vector<PulseAudioPoll>>
measurePulseAudioPolls(const std::string& sourceDir, const std::string& captureClient, const std::vector<int>& streams);

void printPulseAudioSummary(std::ostream& out, const std::vector<PulseAudioPoll>& polls);

} // namespace bench
