#pragma once

// From who owns the capturing streams to the processes that are reported, and
// their names: the same for every sound server.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "capture_picture.hpp"

namespace tarnlow::os {

// What the kernel says about processes; a fake stands in for it in tests.
class ProcessFacts {
public:
    virtual ~ProcessFacts() = default;
    // The file name of the process's executable (" (deleted)" taken off).
    virtual std::optional<std::string> executableName(pid_t pid) = 0;
    // The kernel's short name of the process (its comm).
    virtual std::optional<std::string> commandName(pid_t pid) = 0;
    // How many of pid's sockets have their other end held by peer.
    virtual std::optional<std::size_t> connectionsBetween(pid_t pid, pid_t peer) = 0;
    virtual bool alive(pid_t pid) = 0;
};

// The facts of the running system.
ProcessFacts& systemProcessFacts();

struct ProcessObject {
    pid_t pid = 0;
    std::string believedBinary; // what a pulse client said it runs, when that was believed
};

// A pulse client's pid is only what it says. It is believed when the claimed
// process runs the binary it names and holds a connection to the pulse server
// for every client that claims to be it: so one client cannot pass for
// another process (to be hidden with it) unless that process lets it.
// Verdicts are kept while what they rest on stays the same; a check that could
// not be made is made again next time.
class Claims {
public:
    bool holds(const StreamOwner& owner, const std::vector<PulseClaim>& claims, ProcessFacts& facts);

private:
    struct Verdict {
        pid_t pulseServer = 0;
        std::vector<std::uint32_t> clients; // every client claiming the pid
        bool holds = false;
    };
    std::map<std::pair<pid_t, std::string>, Verdict> verdicts_;
};

// One object per process that owns a capturing stream, by pid. A stream whose
// owner cannot be believed goes to the server that carries it: mislabelled,
// never hidden. A process that has exited is left out.
std::map<pid_t, ProcessObject> processObjects(const CapturePicture& picture, Claims& claims, ProcessFacts& facts);

// The name a process is reported by: its executable's name, else what it was
// believed to run, else its command name, else its pid. Never empty.
std::string processName(const ProcessObject& process, ProcessFacts& facts);

} // namespace tarnlow::os
