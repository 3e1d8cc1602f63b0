#pragma once

// What this tool takes from the entries of libpulse's lists, each converted
// into the snapshot's own terms (pulse_picture.hpp, pulse_evidence.hpp).

#include "pulse_evidence.hpp"
#include "pulse_library.hpp"
#include "pulse_picture.hpp"

namespace tarnlow::os {

PaSourceOutput sourceOutput(const Libpulse& pulse, const pa_source_output_info& info);
PaOutputState outputState(const Libpulse& pulse, const pa_source_output_info& info);
PaClient clientOf(const Libpulse& pulse, const pa_client_info& info);

// Each adds one entry of its list to the snapshot being read.
void addClient(PaSnapshot& snapshot, const Libpulse& pulse, const pa_client_info& info);
void addModule(PaSnapshot& snapshot, const Libpulse& pulse, const pa_module_info& info);
void addSinkInput(PaSnapshot& snapshot, const Libpulse& pulse, const pa_sink_input_info& info);
void addSink(PaSnapshot& snapshot, const Libpulse& pulse, const pa_sink_info& info);
void addSource(PaSnapshot& snapshot, const Libpulse& pulse, const pa_source_info& info);

} // namespace tarnlow::os
