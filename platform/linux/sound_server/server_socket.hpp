#pragma once

// A connection to a sound server as the kernel sees it: the socket this
// process connected by, found among its own descriptors, and the daemon that
// holds the other end, known by that socket whatever it runs or says. The one
// place that knows them, for every server's connection.

#include <functional>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "process_facts.hpp"

namespace tarnlow::os {

class ServerSocket {
public:
    // What the kernel says is read from facts.
    explicit ServerSocket(ProcessFacts& facts = systemProcessFacts()) : facts_(facts) {}

    // Just before connecting: the descriptors this process holds already.
    void connecting();
    // Just after: the one connected socket held besides those is the
    // connection's. Its peer's credentials are noted, when the kernel can tell
    // them in this pid namespace.
    void connected();
    // The connection is gone: what was known of it too.
    void forget();
    bool found() const { return socket_ >= 0; }

    // Whether the daemon lies outside this process's pid namespace: the
    // kernel gives its peer's pid as 0 then (this process runs in a sandbox of
    // its own, such as a Flatpak app's).
    bool outsidePidNamespace() const { return outside_; }
    // The socket file this connection came through, by the identity its
    // accepted end carries; nothing when the kernel does not show it. Kept
    // once found.
    std::optional<SocketFile> serverFile();

    // The daemon's pid: the process that holds the other end, looked for first
    // among the peer's credentials (they name whoever made the listening
    // socket: the daemon, or a service manager that started it on demand) and
    // candidates, then among every process this one may look into. A daemon
    // this process may not look into is known by its credentials; one outside
    // this pid namespace has none here, and is not found. Kept once found.
    std::optional<pid_t> daemonPid(const std::function<std::vector<pid_t>()>& candidates = {});

private:
    ProcessFacts& facts_;
    std::vector<int> before_;
    int socket_ = -1;
    std::optional<pid_t> credentialsPid_;
    bool outside_ = false;
    std::optional<pid_t> daemon_;
    std::optional<SocketFile> file_;
};

} // namespace tarnlow::os
