#include "pipewire_runtime.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <tuple>
#include <unistd.h>

#include <pipewire/impl-module.h>

#include "callback_guard.hpp"
#include "debug_reason.hpp"
#include "standard_descriptors.hpp"

namespace tarnlow::os {

namespace {

std::string errorText(int error) { return std::strerror(error); }

struct InLoop {
    pthread_t caller;
    bool elsewhere = false;
};

int noteThread(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) {
    auto* inLoop = static_cast<InLoop*>(data);
    inLoop->elsewhere = !pthread_equal(pthread_self(), inLoop->caller);
    return 0;
}

// Stops a data loop's thread. pw_data_loop_stop alone may hang when the
// thread has only just started: its stop request runs in the caller while
// the thread, not yet in its loop, goes on to wait there for good. So the
// thread is first seen to run a request of its own; should it never, it is
// left to wait, which costs nothing.
void stopDataLoop(pw_data_loop* loop) {
    InLoop inLoop{pthread_self()};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        pw_data_loop_invoke(loop, noteThread, 0, nullptr, 0, true, &inLoop);
        if (inLoop.elsewhere) {
            pw_data_loop_stop(loop);
            return;
        }
        usleep(1000);
    }
}

// Whether the library running (not the headers built against) starts the
// context's data loop only once it is asked for.
bool dataLoopStartsWhenAskedFor() {
    const char* version = pw_get_library_version();
    unsigned major = 0, minor = 0, micro = 0;
    if (!version || std::sscanf(version, "%u.%u.%u", &major, &minor, &micro) < 1) return false;
    return std::tuple(major, minor, micro) >= std::tuple(1u, 1u, 81u);
}

} // namespace

PipeWireRuntime::~PipeWireRuntime() {
    // The main loop must not watch, nor call back for, a loop that is gone.
    loopEvents_.reset();
    if (context_) pw_context_destroy(context_);
    if (loop_) {
        pw_loop_leave(loop_);
        pw_loop_destroy(loop_);
    }
}

bool PipeWireRuntime::start(std::function<void()> onReadable) {
    if (tried_) return ready_;
    tried_ = true;
    // Before the loop opens its first descriptor, so that none of its own
    // can take a closed standard descriptor's number.
    keepStandardDescriptorsOpen();
    if (!setUp()) return false;
    // Between polls the server's events are handled as they come, on the
    // main loop, so they never pile up in the socket.
    loopEvents_ = mainLoop().watchReadable(pw_loop_get_fd(loop_), std::move(onReadable));
    ready_ = true;
    return true;
}

bool PipeWireRuntime::setUp() {
    pw_init(nullptr, nullptr);
    pw_log_set_level(SPA_LOG_LEVEL_NONE); // nothing may reach standard error
    loop_ = pw_loop_new(nullptr);
    if (!loop_) {
        debugReason("pipewire: cannot make a loop: " + errorText(errno));
        return false;
    }
    pw_loop_enter(loop_);
    // Without a configuration: this client needs the native protocol only.
    // Nor D-Bus, which only realtime scheduling would use: not loading it
    // saves two libraries at start.
    context_ =
        pw_context_new(loop_, pw_properties_new(PW_KEY_CONFIG_NAME, "null", "support.dbus", "false", nullptr), 0);
    if (!context_) {
        debugReason("pipewire: cannot make a context: " + errorText(errno));
        return false;
    }
    // The context's realtime thread would only ever carry media; this
    // client has none, so it stays single-threaded. Since 1.1.81 the
    // library starts that thread only when the loop is asked for, and
    // asking for it starts it: there it is left alone.
    if (!dataLoopStartsWhenAskedFor()) stopDataLoop(pw_context_get_data_loop(context_));
    if (!pw_context_load_module(context_, "libpipewire-module-protocol-native", nullptr, nullptr)) {
        debugReason("pipewire: cannot load the native protocol module: " + errorText(errno));
        return false;
    }
    return true;
}

void PipeWireRuntime::dispatchPending() {
    if (!loop_) return;
    for (int i = 0; i < 64 && pw_loop_iterate(loop_, 0) > 0; ++i) {}
    rethrowKept(); // what a callback threw, out here
}

} // namespace tarnlow::os
