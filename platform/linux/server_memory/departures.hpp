#pragma once

// What accounts for each process's holding the server's memory, followed from
// one picture to the next: when a node of a process goes, or its link, or its
// connection, what it holds may no longer be accounted for. Such a departure
// is where a program that keeps the memory shows itself (it linked and left,
// or forked a child that keeps it): the view looks at once, and only, at the
// process and its children. Pure but for the facts asked about children.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "capture_picture.hpp"
#include "process_facts.hpp"
#include "sound_server.hpp"

namespace tarnlow::os::memory {

// What accounts for one process's memory, as the server shows it.
struct Account {
    std::size_t objects = 0;     // objects its clients own (where they account)
    bool carrying = false;       // one of them linked where buffers flow
    std::size_t connections = 0; // its clients connected now
    friend bool operator==(const Account&, const Account&) = default;
};
using Accounts = std::map<pid_t, Account>;

// Each process's account, by the connections its clients account for (the
// server each is connected to, the process holding it: addConnections) and
// the nodes the server's memory names; the server's own processes are left out.
Accounts accountsOf(const std::vector<std::pair<pid_t, pid_t>>& connections, const ServerMemory& memory);
// The same of a picture's clients.
Accounts accountsOf(const CapturePicture& picture, const ServerMemory& memory);

// The processes whose account shrank from before to now: a node or a link
// gone, a client disconnected.
std::vector<pid_t> departedFrom(const Accounts& before, const Accounts& now);

// The processes to look at after departed's account shrank: it, and the
// processes it forked (and theirs) while it lives; once it has ended, every
// process started since it started (started: when, as facts tell start
// times; none: unknown), since the children of a process that ends are given
// to another parent and can no longer be told apart.
std::vector<pid_t> departureCandidates(ProcessFacts& facts, pid_t departed,
                                       std::optional<std::chrono::nanoseconds> started);

} // namespace tarnlow::os::memory
