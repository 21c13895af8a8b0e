// The host facts' values: set once at start, possibly still being gathered,
// read-only afterwards.
#pragma once

#include <future>

#include "pkg/helper/hostinfo.h"

namespace tessaryn::g {

// Waits until the facts are there if they are still being gathered.
[[nodiscard]] const helper::HostFacts& GetHostFacts();
// Called once at process start (and by tests). References handed out before
// stay valid and keep the facts they had.
void SetHostFacts(helper::HostFacts facts);
// The same for facts that arrive later.
void SetHostFacts(std::shared_future<helper::HostFacts> pending);
// The same for facts still arriving from the gathering child; its abandon
// is kept for AbandonPendingHostFacts.
void SetHostFacts(helper::PendingHostFacts pending);

// Stops waiting for facts still being gathered: a reader waiting now, and
// every later one, gets what has arrived. For the stop paths, so that no
// stop waits behind a pass that waits for the facts.
void AbandonPendingHostFacts();

}  // namespace tessaryn::g
