// Our reading of the Foundation classes Tarnlow's Objective-C++ touches.
#pragma once

#include <sys/types.h>

__attribute__((objc_root_class))
@interface NSObject
@end

@interface NSString : NSObject
// Points into storage that lives no longer than the string (or the current
// autorelease pool); null when the text cannot be represented.
@property(nullable, readonly) const char* UTF8String __attribute__((objc_returns_inner_pointer));
@end
