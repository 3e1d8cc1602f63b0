#pragma once

// Who holds the sound server's shared memory without anything to account for
// it. The audio of every capture source passes through that memory (PipeWire:
// the buffers of its ports, one set for every consumer; PulseAudio: the pool),
// and whoever holds it can read the audio, open or mapped, however it got it:
// linked and left, handed it by another process, or inherited it. Pure: the
// kernel's facts are read by memory_look.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "sound_server.hpp"

namespace tarnlow::os::memory {

// A process, not the server's own, that holds some of the server's memory.
struct MemoryHolder {
    pid_t pid = 0;
    std::vector<std::size_t> held; // the server's memory it holds, each by its place among the server's; sorted
    bool connected = false;        // it holds a connection of its own to the server
};

// An object that carries nothing accounts for two pieces of memory, its own
// records: a PipeWire node's activation record and io areas (PipeWire 0.3
// keeps one, 1.4 both, once unlinked).
constexpr std::size_t kObjectRecords = 2;

// Whether what holder has of its own accounts for the memory it holds: a
// connection, and where the server says so (its graph), what its clients
// own. An object that carries buffers accounts for anything (its buffers and
// its peers'); objects that carry none, for their own records alone.
bool accountsForItself(const MemoryHolder& holder, const std::optional<std::map<pid_t, GraphAccount>>& graph);

// The holders, by pid, that nothing accounts for: neither what they have of
// their own, nor a parent that holds all they hold and is accounted for (a
// child forked by an honest client inherits its memory). parentOf is asked
// only about holders that do not account for themselves.
std::vector<pid_t> unaccountedHolders(const std::vector<MemoryHolder>& holders,
                                      const std::optional<std::map<pid_t, GraphAccount>>& graph,
                                      const std::function<std::optional<pid_t>(pid_t)>& parentOf);

} // namespace tarnlow::os::memory
