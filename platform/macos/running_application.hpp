#pragma once

#include <string>
#include <sys/types.h>

namespace tarnlow::macos {

// Bundle identifier of the running application with this pid, looked up anew
// on every call; empty when there is no such application or it has none.
std::string runningApplicationBundleId(pid_t pid);

} // namespace tarnlow::macos
