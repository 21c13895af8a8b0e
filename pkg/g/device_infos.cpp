#include "pkg/g/device_infos.h"

#include <functional>
#include <memory>
#include <utility>

#include "lib/sync/slot.h"

namespace tessaryn::g {
namespace {

// The facts as set, with what stops waiting for them.
struct Facts {
  std::shared_future<helper::HostFacts> facts;  // its value is read without the slot's lock
  std::function<void()> abandon;                // may be empty
  // The facts set before, kept so that references handed out stay valid.
  std::shared_ptr<const Facts> replaced;
};

// Never destroyed: readers may hold a reference to the value until _exit.
sync::Slot<const Facts>& FactsSlot() {
  static auto* const slot = [] {
    std::promise<helper::HostFacts> none;
    none.set_value({});
    return new sync::Slot<const Facts>(std::make_shared<const Facts>(Facts{none.get_future().share(), {}, nullptr}));
  }();
  return *slot;
}

}  // namespace

const helper::HostFacts& GetHostFacts() {
  // The slot keeps the shared state, and so the value, alive.
  return FactsSlot().Load()->facts.get();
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
  (void)FactsSlot().Update([&](const std::shared_ptr<const Facts>& current) {
    return std::make_shared<const Facts>(Facts{std::move(pending.facts), std::move(pending.abandon), current});
  });
}

void AbandonPendingHostFacts() {
  const std::shared_ptr<const Facts> current = FactsSlot().Load();
  if (current->abandon) current->abandon();
}

}  // namespace tessaryn::g
