#pragma once

// The standard descriptors, kept where they belong before anything opens one.

namespace tarnlow::os {

// Holds a closed standard descriptor (0 to 2) on /dev/null, so that no
// descriptor opened later takes its number: standard output would be written,
// or standard input watched and read, in the place of whatever took it.
// /dev/null reads as end of input, as the closed one did. Call it before
// opening any descriptor (the main loop and the connections do).
void keepStandardDescriptorsOpen();

} // namespace tarnlow::os
