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
// A stream whose client has gone, and whose process, confirmed when the client
// was looked at, has ended, is a killed process's leftover: not counted.
// Pure: no libpulse, tested as a table.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <sys/types.h>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "open_claims.hpp"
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

    // A client looked at as it appeared or changed, while its process can still
    // be checked: holds and fails are the claim's verdict at this look. A claim
    // that a live process refutes never lets what the client leaves behind pass
    // for a dead process's.
    void clientLooked(std::uint32_t index, PaClient client, bool holds, bool fails);
    // The claims of the clients connected now, as far as the events told.
    std::vector<OpenClaim> connectedClaims() const;
    // A connected client's claim judged again, with another that claims the
    // same process.
    void claimJudged(std::uint32_t index, ClaimVerdict verdict);

    // Into the snapshot being read, whose source outputs were listed (listed:
    // the same, by index, in order): every source output that captured since
    // the last snapshot, uncorked, those gone since as they were last known.
    // ended: whether a process has ended.
    void count(PaSnapshot& reading, std::vector<std::pair<std::uint32_t, PaOutputState>>& listed,
               const std::function<bool(pid_t)>& ended);
    // Whether the last count took in a source output that has been corked or
    // removed since: the next snapshot differs without any new event.
    bool lastSnapshotOutdated() const { return outdated_; }

    // The connection is gone: looks and clients are of no more use.
    void connectionGone();

private:
    bool leftoverOfEndedProcess(std::uint32_t client, const std::function<bool(pid_t)>& ended) const;
    void countGone(PaSnapshot& reading, const std::function<bool(pid_t)>& ended);

    std::unordered_map<std::uint32_t, PaOutputState> outputs_;
    // Source outputs that captured since the last snapshot, by index, as last
    // known (nothing: gone before it could be looked at).
    std::unordered_map<std::uint32_t, std::optional<PaSourceOutput>> captured_;
    // Looks not answered yet, in the order asked: the index, and whether it
    // had just appeared.
    std::deque<std::pair<std::uint32_t, bool>> looks_;
    bool lookAnswered_ = false;
    bool outdated_ = false;
    std::map<std::uint32_t, PaClient> lastClients_; // of the last snapshot: owners of outputs gone since

    // Clients as looked at when they appeared, kept until a snapshot after
    // they left: the owners of outputs gone before any snapshot showed them.
    // confirmed: at some look, the claim held. refuted: at some look, it failed.
    struct LookedClient {
        PaClient client;
        bool confirmed = false;
        bool refuted = false;
        KeptClaim claim; // as last judged: what names it once it has gone
    };
    std::unordered_map<std::uint32_t, LookedClient> lookedClients_;
    // Clients that left since the last snapshot, with the source outputs
    // removed just before each.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> leftClients_;
    std::vector<std::uint32_t> removedRun_; // source outputs removed since the last other event
};

} // namespace tarnlow::os
