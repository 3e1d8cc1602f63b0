#pragma once

// Who holds the client ends of the connections a server has accepted: the
// kernel's account, for finding who holds a connection now, whoever opened it.

#include <optional>
#include <sys/types.h>
#include <vector>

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

// The client ends (socket inodes) of server's accepted Unix connections that
// are open now. Nothing when the server's descriptors or the socket table
// cannot be read.
std::optional<std::vector<ino_t>> clientEnds(pid_t server);

// The client ends of server's accepted Unix connections and their holders,
// read from the kernel's socket table and every process's descriptors. Nothing
// when the server's own descriptors or the socket table cannot be read.
std::optional<ConnectionHolders> connectionHolders(pid_t server);

} // namespace tarnlow::os
