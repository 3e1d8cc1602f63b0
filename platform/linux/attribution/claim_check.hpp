#pragma once

// Whether what a pulse client says about its process can be believed, by what
// the kernel says now. The one rule, for every place that judges a claim: as
// the client appears or changes, and when its stream is read.

#include <cstddef>
#include <string_view>
#include <sys/types.h>

#include "process_facts.hpp"

namespace tarnlow::os {

enum class ClaimVerdict {
    Holds,   // the claimed process is the client's
    Fails,   // it lives, and is not
    Unknown, // it has ended, or what it runs or holds cannot be read now
};

// A pulse client's pid is only what it says. Its claim to be process pid,
// running binary, holds when that process lives, runs the binary it names (by
// file name, " (deleted)" ignored), and holds a connection to the pulse server
// for every one of the claimants (the clients that claim that pid): so one
// client cannot pass for another process (to be hidden with it) unless that
// process lets it. It fails when the process lives and names no binary, runs
// another, or holds fewer connections.
// closed: connections pid held that have closed since, each a claimant's own,
// seen held by pid as the claimant appeared (a client that records for a
// moment and leaves): they count with those it holds now.
ClaimVerdict judgeClaim(ProcessFacts& facts, pid_t pid, std::string_view binary, pid_t pulseServer,
                        std::size_t claimants = 1, std::size_t closed = 0);

// The same rule for a client of a server whose processes lie outside this pid
// namespace (inside a sandbox), where no process holding the server's end can
// be seen: the claimed process's connections are those that came through the
// server's socket file.
ClaimVerdict judgeClaimThrough(ProcessFacts& facts, pid_t pid, std::string_view binary, SocketFile server,
                               std::size_t claimants = 1);

} // namespace tarnlow::os
