#pragma once

// libpipewire's side of a connection: the library set up, its loop, and a
// context on that loop, made once and kept for the process's life, whatever
// happens to the connections made with them. Between reads the main loop
// watches the loop's descriptor.

#include <functional>

#include <pipewire/pipewire.h>

#include "event_loop.hpp"

namespace tarnlow::os {

class PipeWireRuntime {
public:
    PipeWireRuntime() = default;
    // The main loop stops watching the loop first.
    ~PipeWireRuntime();
    PipeWireRuntime(const PipeWireRuntime&) = delete;
    PipeWireRuntime& operator=(const PipeWireRuntime&) = delete;

    // Sets everything up at the first call; from then on the main loop calls
    // onReadable when the loop has something to do. False when it cannot be
    // set up (it says why), at this call and every later one.
    bool start(std::function<void()> onReadable);

    pw_loop* loop() const { return loop_; }
    pw_context* context() const { return context_; }

    // Handles whatever the loop has, without waiting; bounded, so that a
    // server that floods us cannot keep us here forever.
    void dispatchPending();

private:
    bool setUp();

    pw_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    bool tried_ = false;
    bool ready_ = false;
    EventLoop::Handle loopEvents_; // the main loop's watch on the loop
};

} // namespace tarnlow::os
