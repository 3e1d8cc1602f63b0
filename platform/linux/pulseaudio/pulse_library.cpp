#include "pulse_library.hpp"

#include <dlfcn.h>
#include <string>

#include "debug_reason.hpp"

namespace tarnlow::os {

namespace {

// libpulse writes its errors to standard error, even at its quietest, and
// more when the environment asks for it (PULSE_LOG). Its common library can
// send them nowhere instead; that is not part of libpulse's public interface,
// so a library without these functions is left as it is.
void silenceLog(void* library) {
    using Parse = void* (*)(const char*);
    using Set = void (*)(void*);
    using Free = void (*)(void*);
    auto parse = reinterpret_cast<Parse>(dlsym(library, "pa_log_parse_target"));
    auto set = reinterpret_cast<Set>(dlsym(library, "pa_log_set_target"));
    auto free = reinterpret_cast<Free>(dlsym(library, "pa_log_target_free"));
    if (!parse || !set || !free) return;
    if (void* nowhere = parse("null")) {
        set(nowhere);
        free(nowhere);
    }
}

const Libpulse* load() {
    // Kept for the process's life, like everything it hands out.
    void* library = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        debugReason(std::string("pulseaudio: libpulse cannot be loaded: ") + (why ? why : "unknown"));
        return nullptr;
    }
    static Libpulse functions;
#define TARNLOW_LIBPULSE_LOOK_UP(name)                                                                                 \
    functions.name = reinterpret_cast<decltype(functions.name)>(dlsym(library, "pa_" #name));                          \
    if (!functions.name) {                                                                                             \
        debugReason("pulseaudio: libpulse lacks pa_" #name);                                                           \
        return nullptr;                                                                                                \
    }
    TARNLOW_LIBPULSE_FUNCTIONS(TARNLOW_LIBPULSE_LOOK_UP)
#undef TARNLOW_LIBPULSE_LOOK_UP
    silenceLog(library);
    return &functions;
}

} // namespace

const Libpulse* libpulse() {
    static const Libpulse* loaded = load();
    return loaded;
}

} // namespace tarnlow::os
