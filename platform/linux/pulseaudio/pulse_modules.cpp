// The modules of a pulse server, read once over a connection of their own:
// what the pulse front end says made each of its nodes.

#include <chrono>
#include <functional>

#include "callback_guard.hpp"
#include "debug_reason.hpp"
#include "pulse_library.hpp"
#include "pulse_wait.hpp"
#include "server_socket.hpp"
#include "sound_server.hpp"

namespace tarnlow::os {

namespace {

using Clock = std::chrono::steady_clock;
// As long as a read waits on a server that says nothing: a busy front end
// answers late, and a module not known makes its filter count as capture.
constexpr auto kModulesTimeout = kSilence;

struct ModulesRead {
    const Libpulse* pulse = nullptr;
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::unordered_map<std::uint32_t, std::string> modules;
    bool listed = false;
    bool refused = false;

    // The context goes before the loop, because it was made on the loop's API and still uses it
    // while disconnecting. Either may be null when a read stopped early.
    ~ModulesRead() {
        if (context) {
            pulse->context_disconnect(context);
            pulse->context_unref(context);
        }
        if (loop) pulse->mainloop_free(loop);
    }

    // Runs the loop until done, the connection fails, or the read's time is out.
    bool runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
        const auto failed = [this] {
            const auto state = pulse->context_get_state(context);
            return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
        };
        return waitOnPulseLoop(*pulse, loop, done, failed, deadline) == Waited::Done;
    }

    static void onModule(pa_context*, const pa_module_info* info, int eol, void* data) {
        auto* self = static_cast<ModulesRead*>(data);
        if (eol != 0) {
            self->refused = eol < 0;
            self->listed = true;
            return;
        }
        guarded([&] { self->modules[info->index] = info->name ? info->name : ""; });
    }
};

} // namespace

std::optional<std::unordered_map<std::uint32_t, std::string>> readPulseModules(const std::string& socketPath,
                                                                               pid_t server) {
    const auto deadline = Clock::now() + kModulesTimeout;
    ModulesRead read;
    read.pulse = libpulse();
    if (!read.pulse || !(read.loop = read.pulse->mainloop_new())) return std::nullopt;
    const Libpulse& pulse = *read.pulse;
    read.context = newPulseContext(pulse, pulse.mainloop_get_api(read.loop));
    if (!read.context) return std::nullopt;
    ServerSocket socket;
    socket.connecting();
    const std::string address = "unix:" + socketPath;
    if (pulse.context_connect(read.context, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        !read.runUntil([&] { return pulse.context_get_state(read.context) == PA_CONTEXT_READY; }, deadline)) {
        debugReason("pipewire: the pulse front end's modules cannot be read: no connection");
        return std::nullopt;
    }
    // The socket file may have been replaced since the front end was found
    // holding its listener: only the front end's own word counts.
    socket.connected();
    if (socket.daemonPid([server] { return std::vector<pid_t>{server}; }) != server) {
        debugReason("pipewire: the pulse socket is not the front end's: its modules are not read");
        return std::nullopt;
    }
    pa_operation* operation = pulse.context_get_module_info_list(read.context, &ModulesRead::onModule, &read);
    if (!operation) return std::nullopt;
    pulse.operation_unref(operation);
    if (!read.runUntil([&] { return read.listed; }, deadline) || read.refused) return std::nullopt;
    return std::move(read.modules);
}

} // namespace tarnlow::os
