#pragma once

// The one snapshot of the Linux layer, read by the audio holders and the
// camera holders alike, and what its processes are reported as.

#include <tarnlow/input_holder.hpp>

#include <vector>

#include "capture_snapshot.hpp"

namespace tarnlow::os {

// Made at the first call, and never destroyed.
CaptureSnapshot& linuxSnapshot();

// The holders of one medium: each process by what it is called, with the
// process answerable for it; those known only by a name under that name.
std::vector<InputHolder> holdersOf(const Reported& reported, ProcessFacts& facts);

} // namespace tarnlow::os
