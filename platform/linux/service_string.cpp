// On Linux a platform string reference is a heap copy of the UTF-8 text.

#include <cstdlib>
#include <cstring>

#include "permission_platform.hpp"

namespace tarnlow {

const void* makeServiceString(const char* utf8) { return strdup(utf8); }

void releaseServiceString(const void* ref) { std::free(const_cast<void*>(ref)); }

} // namespace tarnlow
