/*
 * Loads libpipewire with dlopen and stands in for it at link time. One macro list of function
 * names is expanded twice, into a table of typed pointers and into the look-ups that fill it; the
 * extern "C" definitions at the end carry the library's own names and pass each call on through
 * that table. libpipewireLoaded() must have returned true before one of them is called, since the
 * pointers are null until then. A new function needs both a list entry and a forwarder.
 */
#include "pipewire_library.hpp"

#include <cstdarg>
#include <dlfcn.h>
#include <string>
#include <vector>

#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>

#include "debug_reason.hpp"

// The libpipewire functions the layer calls (the rest of its interface is
// inline in the headers), by name. Each is defined below with the headers'
// own type, and forwards to the library's.
#define TARNLOW_LIBPIPEWIRE_FUNCTIONS(X)                                                                               \
    X(pw_context_connect)                                                                                              \
    X(pw_context_destroy)                                                                                              \
    X(pw_context_get_data_loop)                                                                                        \
    X(pw_context_load_module)                                                                                          \
    X(pw_context_new)                                                                                                  \
    X(pw_core_disconnect)                                                                                              \
    X(pw_core_get_client)                                                                                              \
    X(pw_data_loop_invoke)                                                                                             \
    X(pw_data_loop_stop)                                                                                               \
    X(pw_get_library_version)                                                                                          \
    X(pw_init)                                                                                                         \
    X(pw_log_set_level)                                                                                                \
    X(pw_loop_destroy)                                                                                                 \
    X(pw_loop_new)                                                                                                     \
    X(pw_properties_new_dict)                                                                                          \
    X(pw_proxy_add_object_listener)                                                                                    \
    X(pw_proxy_destroy)                                                                                                \
    X(pw_proxy_get_bound_id)

namespace tarnlow::os {

namespace {

// One pointer for each listed function, its type taken from the header's declaration, so a
// forwarder whose arguments do not fit fails to compile. decltype does not evaluate its operand,
// so naming ::name here calls nothing.
struct Libpipewire {
// The :: matters: the member has the same name as the function, and the type wanted is that of the
// global declaration.
#define TARNLOW_LIBPIPEWIRE_MEMBER(name) decltype(&::name) name = nullptr;
    TARNLOW_LIBPIPEWIRE_FUNCTIONS(TARNLOW_LIBPIPEWIRE_MEMBER)
#undef TARNLOW_LIBPIPEWIRE_MEMBER
};

// Filled by load() and read by the forwarders without a null check. After a failed load it may be
// filled in part, so a non-null pointer does not tell that the library is usable; only
// libpipewireLoaded() does.
Libpipewire functions;

// Opens the library and looks up the listed names in order, stopping at the first one missing.
// RTLD_NOW makes unresolved symbols fail here rather than at some later call, and RTLD_LOCAL keeps
// the library's names out of the global scope.
bool load() {
    // Kept for the process's life: its modules and plugins stay loaded too.
    void* library = dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // Read once and kept: dlerror() clears the error as it returns it, so a second call would
        // give null. The fallback text is there because a null pointer must not be added to a
        // std::string.
        const char* error = dlerror();
        debugReason(std::string("pipewire: libpipewire-0.3 cannot be loaded: ") + (error ? error : "unknown error"));
        return false;
    }
// Expands to statements inside load(), so its return leaves load() itself. #name turns the list
// entry into the symbol's text, which keeps the member and the symbol looked up from drifting
// apart.
#define TARNLOW_LIBPIPEWIRE_LOOK_UP(name)                                                                              \
    functions.name = reinterpret_cast<decltype(functions.name)>(dlsym(library, #name));                                \
    if (!functions.name) {                                                                                             \
        debugReason("pipewire: libpipewire-0.3 lacks " #name);                                                         \
        return false;                                                                                                  \
    }
    // If pw_data_loop_invoke were missing, for example, the seven entries before it would be set,
    // it and the ten after it would stay null, and load() would return false.
    TARNLOW_LIBPIPEWIRE_FUNCTIONS(TARNLOW_LIBPIPEWIRE_LOOK_UP)
#undef TARNLOW_LIBPIPEWIRE_LOOK_UP
    return true;
}

} // namespace

// The static is initialised once, even when several threads make the first call together. A
// failure is kept as well: a library installed later is not noticed until the tool starts again.
bool libpipewireLoaded() {
    static const bool loaded = load();
    return loaded;
}

} // namespace tarnlow::os

// The definitions the layer links against. Hidden: the executable does not
// export them, so the library's own calls never come back here.
#define TARNLOW_HIDDEN __attribute__((visibility("hidden")))
// Returning the call's result also works for the void functions, as C++ lets a void function
// return a void expression. A name left out of the list above fails to compile here, since the
// table has no such member.
#define TARNLOW_FORWARD(name, ...) return tarnlow::os::functions.name(__VA_ARGS__)

extern "C" {

TARNLOW_HIDDEN void pw_init(int* argc, char** argv[]) { TARNLOW_FORWARD(pw_init, argc, argv); }

TARNLOW_HIDDEN void pw_log_set_level(enum spa_log_level level) { TARNLOW_FORWARD(pw_log_set_level, level); }

// Takes no arguments, so the macro's variadic part is empty. The answer comes from the library
// that was loaded, which may differ in version from the headers compiled against.
TARNLOW_HIDDEN const char* pw_get_library_version(void) { TARNLOW_FORWARD(pw_get_library_version); }

TARNLOW_HIDDEN struct pw_loop* pw_loop_new(const struct spa_dict* props) { TARNLOW_FORWARD(pw_loop_new, props); }

TARNLOW_HIDDEN void pw_loop_destroy(struct pw_loop* loop) { TARNLOW_FORWARD(pw_loop_destroy, loop); }

// The context takes over props. They were allocated by the library too, as pw_properties_new below
// has it build them, so it can free them itself.
TARNLOW_HIDDEN struct pw_context* pw_context_new(struct pw_loop* main_loop, struct pw_properties* props,
                                                 size_t user_data_size) {
    TARNLOW_FORWARD(pw_context_new, main_loop, props, user_data_size);
}

TARNLOW_HIDDEN void pw_context_destroy(struct pw_context* context) { TARNLOW_FORWARD(pw_context_destroy, context); }

TARNLOW_HIDDEN struct pw_data_loop* pw_context_get_data_loop(struct pw_context* context) {
    TARNLOW_FORWARD(pw_context_get_data_loop, context);
}

TARNLOW_HIDDEN struct pw_impl_module* pw_context_load_module(struct pw_context* context, const char* name,
                                                             const char* args, struct pw_properties* properties) {
    TARNLOW_FORWARD(pw_context_load_module, context, name, args, properties);
}

TARNLOW_HIDDEN struct pw_core* pw_context_connect(struct pw_context* context, struct pw_properties* properties,
                                                  size_t user_data_size) {
    TARNLOW_FORWARD(pw_context_connect, context, properties, user_data_size);
}

TARNLOW_HIDDEN int pw_core_disconnect(struct pw_core* core) { TARNLOW_FORWARD(pw_core_disconnect, core); }

TARNLOW_HIDDEN struct pw_client* pw_core_get_client(struct pw_core* core) { TARNLOW_FORWARD(pw_core_get_client, core); }

// With block set, the library returns only after func has run, which is what allows a caller to
// pass a pointer to its own stack as user_data.
TARNLOW_HIDDEN int pw_data_loop_invoke(struct pw_data_loop* loop, spa_invoke_func_t func, uint32_t seq,
                                       const void* data, size_t size, bool block, void* user_data) {
    TARNLOW_FORWARD(pw_data_loop_invoke, loop, func, seq, data, size, block, user_data);
}

TARNLOW_HIDDEN int pw_data_loop_stop(struct pw_data_loop* loop) { TARNLOW_FORWARD(pw_data_loop_stop, loop); }

TARNLOW_HIDDEN void pw_proxy_destroy(struct pw_proxy* proxy) { TARNLOW_FORWARD(pw_proxy_destroy, proxy); }

TARNLOW_HIDDEN uint32_t pw_proxy_get_bound_id(struct pw_proxy* proxy) { TARNLOW_FORWARD(pw_proxy_get_bound_id, proxy); }

TARNLOW_HIDDEN void pw_proxy_add_object_listener(struct pw_proxy* proxy, struct spa_hook* listener, const void* funcs,
                                                 void* data) {
    TARNLOW_FORWARD(pw_proxy_add_object_listener, proxy, listener, funcs, data);
}

// Variadic, so built here from its pairs, up to the null key, by the
// library's function for a dictionary (which copies them).
TARNLOW_HIDDEN struct pw_properties* pw_properties_new(const char* key, ...) {
    // Holds only pointers to the caller's strings; nothing is copied until the library's function
    // runs.
    std::vector<spa_dict_item> items;
    va_list pairs;
    va_start(pairs, key);
    // The named parameter is the first key, and each round reads a value and then the next key.
    // "a", "1", "b", "2", nullptr gives two items; a null first key gives an empty dictionary
    // without reading any argument. A list without the closing null would be read past its end.
    for (const char* k = key; k; k = va_arg(pairs, const char*)) {
        const char* value = va_arg(pairs, const char*);
        items.push_back(SPA_DICT_ITEM_INIT(k, value));
    }
    // Must come before the forward, which returns from the function.
    va_end(pairs);
    // Points into items, which stays alive until the library has returned.
    const spa_dict dict = SPA_DICT_INIT(items.data(), static_cast<uint32_t>(items.size()));
    TARNLOW_FORWARD(pw_properties_new_dict, &dict);
}

} // extern "C"
