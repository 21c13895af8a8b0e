#include "pkg/g/device_infos.h"

#include <utility>

namespace tessaryn::g {
namespace {

// Written before any other thread exists, read-only afterwards: plain reads
// need no lock.
helper::HostFacts& Facts() {
  static helper::HostFacts facts;
  return facts;
}

}  // namespace

const helper::HostFacts& GetHostFacts() { return Facts(); }

void SetHostFacts(helper::HostFacts facts) { Facts() = std::move(facts); }

}  // namespace tessaryn::g
