#pragma once

// This process's own descriptors, as a connection to a sound server needs to
// know them: told apart from those it held before connecting.

#include <optional>
#include <sys/types.h>
#include <vector>

namespace tarnlow::os {

// The descriptors this process holds now.
std::vector<int> openDescriptors();

// The one connected socket this process holds besides those it held before
// connecting (from openDescriptors()): the connection's. Its peer's
// credentials, when the kernel can tell them in this pid namespace, go to
// credentialsPid. -1 when there is none.
int connectionSocket(const std::vector<int>& before, std::optional<pid_t>& credentialsPid);

} // namespace tarnlow::os
