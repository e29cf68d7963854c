#pragma once
// Start-up diagnostic for the run script and the end-to-end tests: when VARNOCK_LOADED_MARKER names
// a file, the first finished load of the window "main" writes there what the page sees (its address,
// the shell description, whether eval is refused, its inner size) as one JSON object. The probe is a
// fixed script; nothing of the environment reaches the page.
#include <string>

#include "platform/app_framework.h"

namespace varnock::app {

// The fixed script whose completion value is written to the marker file.
const std::string& load_probe_script();

// Called for every page-load event; acts once, on the first Finished of "main".
void note_page_load(const platform::WindowPtr& window, platform::PageLoadStage stage);

}  // namespace varnock::app
