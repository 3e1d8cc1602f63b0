#pragma once

// This process's own descriptors, as a connection to a sound server needs to
// know them: told apart from those it held before connecting.

#include <optional>
#include <sys/types.h>
#include <vector>

namespace tarnlow::os {

// Holds a closed standard descriptor (0 to 2) on /dev/null, so that no
// descriptor opened later takes its number: standard output would be written,
// or standard input watched and read, in the place of whatever took it.
// /dev/null reads as end of input, as the closed one did. Call it before
// opening any descriptor (the main loop and the connections do).
void keepStandardDescriptorsOpen();

// The descriptors this process holds now.
std::vector<int> openDescriptors();

// The one connected socket this process holds besides those it held before
// connecting (from openDescriptors()): the connection's. Its peer's
// credentials, when the kernel can tell them in this pid namespace, go to
// credentialsPid. -1 when there is none.
int connectionSocket(const std::vector<int>& before, std::optional<pid_t>& credentialsPid);

} // namespace tarnlow::os
