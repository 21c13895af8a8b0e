// The pass process's main (hwd-pass), for launcher::LauncherOptions::passMain:
// one token pass, or one judge of CA texts, in a process the launcher
// forked. Its messages are the pass pipe's (pkg/device_token/pass_input.h);
// its work is the pass module's (pkg/device_token/pass_module.h).
#pragma once

#include <cstddef>

#include "lib/confine/identity.h"

namespace tessaryn::pass {

// The address space of a pass process: gRPC's and curl's threads and heaps
// fit many times over.
inline constexpr std::size_t kPassMemoryLimit = std::size_t{1} << 30;

// Reads its input from its channel, confines itself further (no file may be
// written at all), loads the module and runs the pass, its lines and
// outcome going back as frames. Ends the process.
void PassProcessMain(const confine::Identity& identity);

}  // namespace tessaryn::pass
