// The CA texts put in force last (SetTrustedCA) and their generation: one
// record per process, whichever face of the client it links (the client
// itself, or the agent's, which keeps only the texts).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/sync/slot.h"
#include "pkg/bridge/remote/remote.h"

namespace tessaryn::remote::trust {

inline sync::Slot<const TrustInForce>& Record() {
  // Never destroyed: a pass may read it while the process ends.
  static auto* slot = new sync::Slot<const TrustInForce>();
  return *slot;
}

// Puts `texts` in force with the next generation; `judged`: their problems
// were reported already.
inline void Put(const std::vector<std::string>& texts, bool judged) {
  Record().Update([&texts, judged](const std::shared_ptr<const TrustInForce>& before) {
    return std::make_shared<const TrustInForce>(
        TrustInForce{.texts = texts, .generation = (before ? before->generation : 0) + 1, .judged = judged});
  });
}

inline TrustInForce Current() {
  auto trust = Record().Load();
  return trust ? *trust : TrustInForce{};
}

}  // namespace tessaryn::remote::trust
