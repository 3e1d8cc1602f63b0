#pragma once

// The few libdispatch calls the tool makes, for systems without libdispatch:
// one main queue served by one thread on epoll, read sources on descriptors
// and timers on timerfd. Same names and call shapes as libdispatch's `_f`
// functions, so the tool's source reads the same everywhere.

#include <cstdint>

struct dispatch_object_s {
    virtual ~dispatch_object_s() = default;
    void* context = nullptr;
};
struct dispatch_queue_s;
struct dispatch_source_type_s;
using dispatch_function_t = void (*)(void*);
struct dispatch_source_s : dispatch_object_s { // fields are the main queue's own
    bool timer = false;
    bool repeating = false; // a timer with an interval
    int fd = -1; // the watched descriptor, or the timer's timerfd
    bool resumed = false;
    bool cancelled = false;
    dispatch_function_t handler = nullptr;
};

using dispatch_object_t = dispatch_object_s*;
using dispatch_queue_t = dispatch_queue_s*;
using dispatch_source_t = dispatch_source_s*;
using dispatch_source_type_t = const dispatch_source_type_s*;
using dispatch_time_t = std::uint64_t;

extern const dispatch_source_type_s tarnlow_dispatch_source_type_read;
extern const dispatch_source_type_s tarnlow_dispatch_source_type_timer;
#define DISPATCH_SOURCE_TYPE_READ (&tarnlow_dispatch_source_type_read)
#define DISPATCH_SOURCE_TYPE_TIMER (&tarnlow_dispatch_source_type_timer)

#define DISPATCH_TIME_NOW (0ull)
#ifndef NSEC_PER_SEC
#define NSEC_PER_SEC 1000000000ull
#endif

dispatch_queue_t dispatch_get_main_queue();
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, std::uintptr_t handle, std::uintptr_t mask,
                                         dispatch_queue_t queue);
void dispatch_set_context(dispatch_object_t object, void* context);
void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler);
dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta);
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, std::uint64_t interval,
                               std::uint64_t leeway);
void dispatch_resume(dispatch_object_t object);
// Its handler runs no more; the source is gone once the current handler returns.
void dispatch_source_cancel(dispatch_source_t source);
[[noreturn]] void dispatch_main();

// Not in libdispatch; for the Linux platform layer, which learns of changes
// from the sound server: the repeating timers' handlers (the tool's poll) run
// once more, delayNs from now, beside their own schedule, which stays as it
// is. An earlier request stands; a run of the timers themselves before then
// makes the extra run moot, and it is dropped.
void tarnlow_dispatch_timers_soon(std::uint64_t delayNs);

// Not in libdispatch: holds a closed standard descriptor (0 to 2) on
// /dev/null, so that no descriptor opened later takes its number. The queue
// does so before it opens any; so must anything that opens one before it.
void tarnlow_keep_standard_descriptors_open();
