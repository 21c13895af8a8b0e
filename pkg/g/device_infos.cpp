#include "pkg/g/device_infos.h"

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tessaryn::g {
namespace {

struct FactsSlot {
  std::mutex mu;
  std::shared_future<helper::HostFacts> facts;  // guarded by mu; its value is read unlocked
  // Facts set before, kept so that references handed out stay valid.
  std::vector<std::shared_future<helper::HostFacts>> replaced;  // guarded by mu
  std::function<void()> abandon;                                // guarded by mu; may be empty
};

// Never destroyed: readers may hold a reference to the value until _exit.
FactsSlot& Slot() {
  static auto* const slot = [] {
    auto* s = new FactsSlot;
    std::promise<helper::HostFacts> none;
    none.set_value({});
    s->facts = none.get_future().share();
    return s;
  }();
  return *slot;
}

}  // namespace

const helper::HostFacts& GetHostFacts() {
  std::shared_future<helper::HostFacts> facts;
  {
    std::lock_guard lock(Slot().mu);
    facts = Slot().facts;
  }
  // The slot keeps the shared state, and so the value, alive.
  return facts.get();
}

void SetHostFacts(helper::HostFacts facts) {
  std::promise<helper::HostFacts> ready;
  ready.set_value(std::move(facts));
  SetHostFacts(ready.get_future().share());
}

void SetHostFacts(std::shared_future<helper::HostFacts> pending) {
  SetHostFacts(helper::PendingHostFacts{std::move(pending), {}});
}

void SetHostFacts(helper::PendingHostFacts pending) {
  std::lock_guard lock(Slot().mu);
  Slot().replaced.push_back(std::exchange(Slot().facts, std::move(pending.facts)));
  Slot().abandon = std::move(pending.abandon);
}

void AbandonPendingHostFacts() {
  std::function<void()> abandon;
  {
    std::lock_guard lock(Slot().mu);
    abandon = Slot().abandon;
  }
  if (abandon) abandon();
}

}  // namespace tessaryn::g
