// A C library's callback may not unwind through the library's frames: what it
// throws comes out once the library has returned.

#include <gtest/gtest.h>

#include <stdexcept>

#include "callback_guard.hpp"

using namespace tarnlow::os;

namespace {

// A library that calls back twice, as a loop dispatching two events does.
extern "C" void dispatchTwice(void (*callback)(void*), void* data) {
    callback(data);
    callback(data);
}

TEST(CallbackGuard, WhatACallbackThrowsComesOutOnceTheLibraryHasReturned) {
    int calls = 0;
    dispatchTwice(
        [](void* data) {
            guarded([&] {
                ++*static_cast<int*>(data);
                throw std::runtime_error(*static_cast<int*>(data) == 1 ? "first" : "second");
            });
        },
        &calls);
    EXPECT_EQ(calls, 2) << "the library ran on";
    try {
        rethrowKept();
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "first");
    }
    EXPECT_NO_THROW(rethrowKept()) << "thrown once";
}

} // namespace
