#pragma once

#include <tarnlow/core_audio_processes.hpp>

namespace tarnlow::detail {

// The hints set by the caller, for the platform layer to call (each may be empty).
CoreAudioProcesses::PollHints& pollHints();

} // namespace tarnlow::detail
