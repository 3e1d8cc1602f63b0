#pragma once

// Who holds the client ends of the connections a server has accepted: the
// kernel's account, for finding who holds a connection now, whoever opened it.

#include <optional>
#include <sys/types.h>
#include <vector>

#include "proc_table.hpp"
#include "unix_sockets.hpp"

namespace tarnlow::os {

struct ConnectionHolders {
    // One entry for each connection the server has accepted that is still
    // open at the client's end: the processes that hold that end, of those
    // this process may look into (none: it is held where this process cannot
    // look, or is on its way to another process). A client end that has been
    // closed is not here, even while the server still holds its own end.
    std::vector<std::vector<pid_t>> open;
    // The live processes whose descriptors this process may not read.
    std::vector<pid_t> unreadable;
};

// A Unix connection a server has accepted and holds: its own end (and the
// descriptor it holds it by), and the client's (0 once the client has closed
// it: the server has not noticed yet).
struct AcceptedConnection {
    ino_t own = 0;
    ino_t client = 0;
    int descriptor = -1;
    friend bool operator==(const AcceptedConnection&, const AcceptedConnection&) = default;
};

// The Unix connections server has accepted and holds now, by the socket table
// and server's descriptors (table). Nothing when its descriptors cannot be read.
std::optional<std::vector<AcceptedConnection>> serverConnections(ProcTable& table, const UnixSockets& sockets,
                                                                 pid_t server);

// The process that made a connection server accepted (by the descriptor it
// holds its end by, that end's inode checked): the kernel's credentials of the
// connection, taken as the client connected, whatever became of the client's
// end since. Read through a copy of server's descriptor (pidfd_getfd), which
// needs the right to trace server: nothing without it, or once server has
// closed that end.
std::optional<pid_t> connectorOf(pid_t server, const AcceptedConnection& connection);

// The client ends of server's accepted Unix connections and their holders,
// read from the kernel's socket table (sockets, and afresh at the end: what
// closed meanwhile) and every process's descriptors (table). Nothing when the
// server's own descriptors or the socket table cannot be read.
std::optional<ConnectionHolders> connectionHolders(ProcTable& table, const UnixSockets& sockets, pid_t server);

} // namespace tarnlow::os
