#pragma once

// What PulseAudio's events tell between two snapshots, kept for the next one.
// The server says only that a source output appeared, changed or went; each
// is looked at at once, and what it did in between is judged from that:
// - running now, or gone while it ran: it captured;
// - changed, and nothing is different but that it is corked as before: it
//   was uncorked and corked again in between (a change nobody can see is
//   taken for that rather than for nothing);
// - gone before it could be looked at, when it had just appeared or changed:
//   it may have captured, and is counted, as the server's when its owner is
//   not known (mislabelled, not hidden). Its owner is known when a client
//   left right after it: the server removes a client's streams, then the
//   client.
// Who a client is, and whether what it left behind is a killed process's, is
// the client ledger's to say (attribution/). Pure: no libpulse, tested as a
// table.

#include <cstdint>
#include <deque>
#include <optional>
#include <sys/types.h>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pulse_picture.hpp"

namespace tarnlow::os {

// What is known of one source output, from the last list or a look since.
struct PaOutputState {
    PaSourceOutput output;
    std::uint32_t source = 0;
    bool mute = false;
    std::vector<std::uint32_t> volume;
    std::uint32_t format = 0, channels = 0;
    bool operator==(const PaOutputState& other) const {
        const auto key = [](const PaOutputState& s) {
            const PaSourceOutput& o = s.output;
            return std::tie(o.client, o.ownerModule, o.corked, o.resampleMethod, o.rate, s.source, s.mute, s.volume,
                            s.format, s.channels);
        };
        return key(*this) == key(other);
    }
};

class PulseEvidence {
public:
    enum class Facility { Client, SourceOutput, SinkInput, Other };

    // Every subscription event, in order: which client a source output
    // removed just before a client left was.
    void event(Facility facility, bool removed, std::uint32_t index);

    // A source output went.
    void outputRemoved(std::uint32_t index);
    // A source output appeared (added) or changed, and is being looked at;
    // looks are answered in the order asked.
    void lookAsked(std::uint32_t index, bool added) { looks_.emplace_back(index, added); }
    // It cannot be looked at: it counts.
    void notLookable(std::uint32_t index) { captured_.try_emplace(index); }
    // The answer to the oldest look, then its end. Whether it counts
    // something new.
    bool lookAnswered(PaOutputState now);
    bool lookEnded();

    // Into the snapshot being read, whose source outputs were listed (listed:
    // the same, by index, in order): every source output that captured since
    // the last snapshot, uncorked, those gone since as they were last known.
    void count(PaSnapshot& reading, std::vector<std::pair<std::uint32_t, PaOutputState>>& listed);
    // Whether the last count took in a source output that has been corked or
    // removed since: the next snapshot differs without any new event.
    bool lastSnapshotOutdated() const { return outdated_; }

    // The connection is gone: looks and clients that left are of no more use.
    void connectionGone();

private:
    void countGone(PaSnapshot& reading);

    std::unordered_map<std::uint32_t, PaOutputState> outputs_;
    // Source outputs that captured since the last snapshot, by index, as last
    // known (nothing: gone before it could be looked at).
    std::unordered_map<std::uint32_t, std::optional<PaSourceOutput>> captured_;
    // Looks not answered yet, in the order asked: the index, and whether it
    // had just appeared.
    std::deque<std::pair<std::uint32_t, bool>> looks_;
    bool lookAnswered_ = false;
    bool outdated_ = false;
    // Clients that left since the last snapshot, with the source outputs
    // removed just before each.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> leftClients_;
    std::vector<std::uint32_t> removedRun_; // source outputs removed since the last other event
};

} // namespace tarnlow::os
