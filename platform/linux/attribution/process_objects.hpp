#pragma once

// From who owns the capturing streams to the processes that are reported, and
// their names: the same for every sound server.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "capture_picture.hpp"
#include "handed_on.hpp"
#include "process_facts.hpp"
#include "process_names.hpp"
#include "pulse_claims.hpp"

namespace tarnlow::os {

// Turns a picture into the processes to report, one object per process, by
// pid. A stream whose owner cannot be believed goes to the server that
// carries it: mislabelled, never hidden. A process that has exited is never
// reported. A connection is judged by who holds it, not by who opened it:
// the stream of a client whose process ended goes to the processes that hold
// the server's connections without a client of their own to account for them
// (handed_on.hpp), and one held where the tool cannot look to the server.
// When every open connection is a live client's, its connection is closed or
// closing and carries nothing: a client whose process the tool saw alive is
// going away, and left out for as long as its server takes to notice; one
// whose process the tool never saw alive is the server's to answer for.
//
// A pulse client is its claimed process while its claim holds; one that has
// gone since (a client that records for a moment and leaves) is judged by
// what held while it was connected.
//
// A process seen capturing stays reported for kHold after it was last seen,
// for as long as it lives: one that captures in bursts, each seen, stays in
// the set instead of coming and going with each burst. What is held is a
// client's stream under the process it was reported by: a client now
// reported by another process is not held under the one before.
class ProcessObjects {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kGoingAway = std::chrono::seconds(2);
    static constexpr Clock::duration kHold = std::chrono::seconds(1);

    std::map<pid_t, ProcessObject> read(const CapturePicture& picture, ProcessFacts& facts,
                                        Clock::time_point now = Clock::now());
    // The last objects read still hold at now: the picture has not changed.
    void stillSeen(Clock::time_point now) { seenAt_ = now; }
    // When the objects are to be read again although nothing changes: a
    // stream left out as going away, or a held process whose hold ends.
    std::optional<Clock::time_point> lookAgainAt() const { return lookAgainAt_; }
    // Of the last read, the streams no process here can be named for (their
    // server lies outside this pid namespace, and no claim held), by the
    // names the server gives them.
    const std::vector<std::string>& statedOnly() const { return statedOnly_; }

private:
    // What one read looks at, and what it learns on the way.
    struct Reading {
        Reading(const CapturePicture& picture, ProcessFacts& facts, Clock::time_point now)
            : picture(picture), facts(facts), now(now) {}
        const CapturePicture& picture;
        ProcessFacts& facts;
        Clock::time_point now;
        std::unordered_set<std::uint64_t> stillGoing; // clients going away
        std::unordered_set<std::uint64_t> capturing;
        // Who holds the server's connections unaccounted for: looked at
        // once a read, and only when a client's process has ended.
        const HandedOn& handedOn(pid_t server);

    private:
        std::map<pid_t, HandedOn> handedOn_;
    };
    // The processes an owner's stream is reported under (none: left out for
    // now); believed: the binary a believed claim names.
    std::vector<pid_t> answering(const StreamOwner& owner, Reading& reading, std::string& believed);
    std::vector<pid_t> ended(const StreamOwner& owner, pid_t server, bool seenAlive, Reading& reading);
    std::vector<pid_t> goingAway(const StreamOwner& owner, pid_t server, Reading& reading);

    struct Held {
        ProcessObject object;
        Clock::time_point seen; // last seen capturing
        bool inLastRead = false;
    };
    // Adds the processes held from earlier reads; seen: the clients (0: the
    // server's own streams) that the objects were read from, by process.
    void hold(std::map<pid_t, ProcessObject>& objects, const std::vector<std::pair<std::uint64_t, pid_t>>& seen,
              ProcessFacts& facts, Clock::time_point now);
    void lookAgainBy(Clock::time_point at) { lookAgainAt_ = std::min(lookAgainAt_.value_or(at), at); }
    // Adds a stream's owner as the process pid (none here: by its stated name).
    void add(std::map<pid_t, ProcessObject>& objects, std::vector<std::pair<std::uint64_t, pid_t>>& seen, pid_t pid,
             const StreamOwner& owner, const std::string& believed);

    Claims claims_;
    std::unordered_map<std::uint64_t, Clock::time_point> goingAway_; // by client, since when
    std::unordered_set<std::uint64_t> seenAlive_;          // clients whose process a read saw alive while capturing
    std::map<std::pair<std::uint64_t, pid_t>, Held> held_; // by client and process
    Clock::time_point seenAt_;                             // when the last objects read were last known to hold
    std::optional<Clock::time_point> lookAgainAt_;
    std::vector<std::string> statedOnly_;
};

} // namespace tarnlow::os
