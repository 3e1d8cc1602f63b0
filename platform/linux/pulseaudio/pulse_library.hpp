#pragma once

// libpulse, loaded only when a PulseAudio server is looked for: a PipeWire
// system never pays for loading it and the libraries it brings (about 1.7 MiB
// of resident memory and 3 ms of CPU at every start), and the tool runs
// where it is not installed. Its headers give each function its type.

#include <pulse/pulseaudio.h>

namespace tarnlow::os {

#define TARNLOW_LIBPULSE_FUNCTIONS(X)                                                                                  \
    X(context_connect)                                                                                                 \
    X(context_disconnect)                                                                                              \
    X(context_errno)                                                                                                   \
    X(context_get_client_info)                                                                                         \
    X(context_get_client_info_list)                                                                                    \
    X(context_get_index)                                                                                               \
    X(context_get_module_info_list)                                                                                    \
    X(context_get_sink_info_list)                                                                                      \
    X(context_get_sink_input_info_list)                                                                                \
    X(context_get_source_info_list)                                                                                    \
    X(context_get_source_output_info)                                                                                  \
    X(context_get_source_output_info_list)                                                                             \
    X(context_get_state)                                                                                               \
    X(context_new_with_proplist)                                                                                       \
    X(context_set_state_callback)                                                                                      \
    X(context_set_subscribe_callback)                                                                                  \
    X(context_subscribe)                                                                                               \
    X(context_unref)                                                                                                   \
    X(mainloop_dispatch)                                                                                               \
    X(mainloop_free)                                                                                                   \
    X(mainloop_get_api)                                                                                                \
    X(mainloop_new)                                                                                                    \
    X(mainloop_poll)                                                                                                   \
    X(mainloop_prepare)                                                                                                \
    X(mainloop_set_poll_func)                                                                                          \
    X(operation_unref)                                                                                                 \
    X(proplist_free)                                                                                                   \
    X(proplist_get)                                                                                                    \
    X(proplist_new)                                                                                                    \
    X(proplist_sets)                                                                                                   \
    X(strerror)

// The functions this tool uses, by their names without "pa_".
struct Libpulse {
#define TARNLOW_LIBPULSE_MEMBER(name) decltype(&::pa_##name) name = nullptr;
    TARNLOW_LIBPULSE_FUNCTIONS(TARNLOW_LIBPULSE_MEMBER)
#undef TARNLOW_LIBPULSE_MEMBER
};

// The library, loaded at the first call and kept; nothing when it cannot be
// loaded. Its logging is sent nowhere: nothing of it may reach standard error.
const Libpulse* libpulse();

} // namespace tarnlow::os
