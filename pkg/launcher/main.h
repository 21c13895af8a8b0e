// The launcher process's main, for Launcher::Start, which forks it.
#pragma once

#include <sys/types.h>

#include "pkg/launcher/launcher.h"

namespace tessaryn::launcher {

// Runs the launcher on `control` (its end of the control socket) in the
// child Launcher::Start forked from `resident`; ends only with _exit.
[[noreturn]] void LauncherMain(int control, pid_t resident, const LauncherOptions& options);

}  // namespace tessaryn::launcher
