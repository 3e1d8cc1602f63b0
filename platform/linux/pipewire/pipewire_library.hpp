#pragma once

// libpipewire, loaded at run time like libpulse: the tool starts where it is
// not installed (a PulseAudio system) and then answers that no PipeWire is
// there. The layer calls the library's functions by their own names;
// pipewire_library.cpp defines those few, each forwarding to the loaded one.

namespace tarnlow::os {

// Whether libpipewire could be loaded, with every function the layer uses.
// Loaded at the first call and kept; the functions must not be called when
// this is false.
bool libpipewireLoaded();

} // namespace tarnlow::os
