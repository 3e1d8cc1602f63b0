#pragma once

// A sound server as the Linux layer sees it: one connection, kept for the
// process's life, that says who captures. PipeWire and PulseAudio each have
// one; which one is used is decided once, at the first read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "capture_picture.hpp"
#include "client_events.hpp"
#include "generation.hpp"
#include "process_facts.hpp"
#include "shared_memory.hpp"

namespace tarnlow::os {

// When a read counts a server as hung, on either server: it has said nothing
// for kSilence while asked, or a read has not finished after kAnswerTimeout
// although the server kept answering slowly.
constexpr std::chrono::milliseconds kSilence{5000};
constexpr std::chrono::milliseconds kAnswerTimeout{30000};

// What a process's clients own in the server's graph, where that is what
// may account for the server's memory it holds: objects that keep records of
// their own there, and whether one of them carries buffers.
struct GraphAccount {
    std::size_t objects = 0; // the objects its clients own (PipeWire: nodes)
    bool carrying = false;   // one of them is linked where buffers flow
};

// The memory a server shares with its clients (buffers, pools), and what
// accounts for a client's holding it.
struct ServerMemory {
    MemoryNames names;
    std::vector<pid_t> processes; // the server's own (the daemon first): never reported for it
    // By process (the pid the server had from the kernel): what its clients
    // own, where that is what accounts for the memory a connected process
    // holds (PipeWire). None where the server hands its memory to every
    // client (PulseAudio's pool): there a connection accounts for it.
    std::optional<std::map<pid_t, GraphAccount>> graph;
};

class SoundServer {
public:
    virtual ~SoundServer() = default;
    // Who captures now, valid until the next call. Null when the server is
    // lost, hung, or its pids cannot be mapped to this process's (another pid
    // namespace). The server bumps the generation it was made with whenever
    // its picture changes.
    //
    // A stream counts as capturing in the picture if it captured at any time
    // since the last picture was taken, however briefly: the server's events
    // say when each stream starts, stops, appears and goes, and each of them
    // is kept until the next picture.
    virtual const CapturePicture* capturePicture() = 0;
    // Whether the last picture counted a stream that has stopped or gone
    // since: the next picture differs without any new event.
    virtual bool lastPictureOutdated() const = 0;
    // Called on the main loop, between reads, whenever the server says
    // something that may change who captures (a capture stream appears, goes
    // or changes state; a client goes).
    virtual void setChangeHandler(std::function<void()> handler) = 0;
    // The memory the server shares with its clients, as the last picture
    // found the server; nothing when it is not known.
    virtual std::optional<ServerMemory> sharedMemory() = 0;
    // From now on its pictures tell who reads a camera too. Whether they do
    // (a video server's graph explains its own hold on a camera's device).
    virtual bool watchCameras() { return false; }
};

// The modules of the pulse server listening at a socket path, by index, read
// from the server itself over the pulse protocol: nothing when they cannot be
// read, or when the process holding the other end of the connection is not
// server.
using PulseModules = std::function<std::optional<std::unordered_map<std::uint32_t, std::string>>(
    const std::string& socketPath, pid_t server)>;
std::optional<std::unordered_map<std::uint32_t, std::string>> readPulseModules(const std::string& socketPath,
                                                                               pid_t server);

// A connection to the PipeWire server the environment names; nothing when none
// answers. Its clients are told to events as they appear, change and go; the
// pulse front end's modules are read by pulseModules when one of its null
// sinks is fed; changes is bumped whenever its picture changes.
std::unique_ptr<SoundServer> connectPipeWire(ClientEvents& events, Generation& changes, PulseModules pulseModules);

// A connection to the PulseAudio server libpulse finds (PULSE_SERVER, else the
// runtime directory's socket); nothing when none answers. None is started.
// Its clients are told to events as they appear, change and go.
std::unique_ptr<SoundServer> connectPulseAudio(ClientEvents& events, Generation& changes);

} // namespace tarnlow::os
