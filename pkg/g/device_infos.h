// The host facts' values: written once at start (before any other thread),
// read-only afterwards.
#pragma once

#include "pkg/helper/hostinfo.h"

namespace tessaryn::g {

[[nodiscard]] const helper::HostFacts& GetHostFacts();
// Called once at process start, before any other thread exists (and by tests).
void SetHostFacts(helper::HostFacts facts);

}  // namespace tessaryn::g
