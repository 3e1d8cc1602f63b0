// Our reading of the AppKit class Tarnlow uses.
#pragma once

#import <Foundation/Foundation.h>

@interface NSRunningApplication : NSObject
+ (nullable instancetype)runningApplicationWithProcessIdentifier:(pid_t)pid;
@property(nullable, readonly, copy) NSString* bundleIdentifier;
@end
