#pragma once

// Who holds a server's connections now, whoever opened them. The kernel
// cannot say which client is which connection, so they are counted: each
// process accounts for as many of the connections it holds as it is clients
// of the server; a connection held by several processes (shared by fork) is
// accounted for if any of them accounts for it. What is left over was handed
// on: to a process that holds a connection no client of its own accounts for
// (a connection opened by a child that has exited, or passed on, or
// inherited).

#include <cstddef>
#include <map>
#include <sys/types.h>
#include <vector>

#include "connection_holders.hpp"

namespace tarnlow::os {

struct HandedOn {
    // Processes that hold a connection no client of theirs accounts for.
    std::vector<pid_t> holders;
    // A connection held where this process cannot look, more than the
    // clients of the processes there account for.
    bool unseen = false;
};

// connections: the server's connections and their holders; clients: how many
// clients of the server each live process is.
HandedOn handedOnHolders(const ConnectionHolders& connections, std::map<pid_t, std::size_t> clients);

} // namespace tarnlow::os
