// Reaches into a dispatcher's queues and pools, for its tests and the fuzz
// target. Header-only; for targets that link tessaryn_ipc.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/ipc/dispatcher.h"
#include "lib/sync/mutex.h"

namespace tessaryn::ipc::testing {

struct DispatcherTestPeer {
  // Takes every queued inbound event of one kind out of the queue.
  static std::vector<std::unique_ptr<Event>> Drain(Dispatcher& d, bool json) {
    std::lock_guard lock(d.inboundMu);
    std::vector<std::unique_ptr<Event>> out;
    auto& q = json ? d.jsonInbound : d.protobufInbound;
    while (auto e = q.TryPop()) out.push_back(std::move(e));
    return out;
  }
  struct Queued {
    bool pooled;
    bool own;
    std::size_t size;
  };
  // What the outbound queue holds, in order; the queue is left as it was.
  static std::vector<Queued> Outbound(Dispatcher& d) {
    sync::MutexLock lock(d.outboundMu);
    std::vector<std::unique_ptr<outboundEvent>> items;
    while (auto e = d.outbound.TryPop()) items.push_back(std::move(e));
    std::vector<Queued> out;
    for (auto& e : items) {
      out.push_back({e->outboundBuffer != nullptr, e->ownBuffer != nullptr, e->eventData.size()});
      (void)d.outbound.TryPush(e);
    }
    return out;
  }
  static std::size_t ReadPoolIdle(Dispatcher& d) { return d.channelReadPool.Idle(); }
  // Gives an event taken by Drain back to the dispatcher's pools.
  static void Recycle(Dispatcher& d, std::unique_ptr<Event> e) { d.recycleInbound(std::move(e)); }
};

}  // namespace tessaryn::ipc::testing
