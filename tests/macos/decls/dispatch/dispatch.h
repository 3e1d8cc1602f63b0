// Our reading of the libdispatch calls the tool makes, as a C++ (not
// Objective-C) translation unit sees them: object types are pointers to
// structs deriving from dispatch_object_s, so a source or a queue converts
// to dispatch_object_t, and the main queue's type to dispatch_queue_t.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef __cplusplus
#error "these declarations model libdispatch's C++ view only"
#endif

struct dispatch_object_s {
private:
    dispatch_object_s();
    ~dispatch_object_s();
    dispatch_object_s(const dispatch_object_s&);
    void operator=(const dispatch_object_s&);
};
typedef dispatch_object_s* dispatch_object_t;

struct dispatch_queue_s : public dispatch_object_s {};
typedef dispatch_queue_s* dispatch_queue_t;
struct dispatch_queue_serial_s : public dispatch_queue_s {};
typedef dispatch_queue_serial_s* dispatch_queue_serial_t;
struct dispatch_queue_main_s : public dispatch_queue_serial_s {};
typedef dispatch_queue_main_s* dispatch_queue_main_t;
struct dispatch_source_s : public dispatch_object_s {};
typedef dispatch_source_s* dispatch_source_t;

typedef const struct dispatch_source_type_s* dispatch_source_type_t;
typedef void (*dispatch_function_t)(void*);
typedef uint64_t dispatch_time_t;

extern "C" {

extern const struct dispatch_source_type_s _dispatch_source_type_read;
extern const struct dispatch_source_type_s _dispatch_source_type_timer;
#define DISPATCH_SOURCE_TYPE_READ (&_dispatch_source_type_read)
#define DISPATCH_SOURCE_TYPE_TIMER (&_dispatch_source_type_timer)

#define DISPATCH_TIME_NOW (0ull)
#define NSEC_PER_SEC 1000000000ull

dispatch_queue_main_t dispatch_get_main_queue(void);
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t mask,
                                         dispatch_queue_t queue);
void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler);
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval,
                               uint64_t leeway);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
void dispatch_resume(dispatch_object_t object);
__attribute__((noreturn)) void dispatch_main(void);

}
