// The running-application lookup, the one place that speaks Objective-C.

#import <AppKit/AppKit.h>

#include "running_application.hpp"

namespace tarnlow::macos {

std::string runningApplicationBundleId(pid_t pid) {
    // A command-line tool has no run loop to drain autorelease pools, so each
    // lookup drains its own; the text is copied out before the pool goes.
    @autoreleasepool {
        NSRunningApplication* application = [NSRunningApplication runningApplicationWithProcessIdentifier:pid];
        const char* text = application.bundleIdentifier.UTF8String; // nil on any step gives null
        return text ? std::string(text) : std::string();
    }
}

} // namespace tarnlow::macos
