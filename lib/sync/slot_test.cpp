#include "lib/sync/slot.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessaryn::sync {
namespace {

// A value a writer fills before it publishes it: every word holds the same
// stamp, so a reader that sees a mix, or ThreadSanitizer that sees a read
// not ordered after the writes, shows a slot that hands out values before
// they are whole.
struct Value {
  std::size_t writer = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint64_t> words;
};

constexpr std::size_t kWords = 32;

std::uint64_t Stamp(std::size_t writer, std::uint64_t seq) { return (std::uint64_t{writer} << 32) | seq; }

std::shared_ptr<const Value> Make(std::size_t writer, std::uint64_t seq) {
  auto v = std::make_shared<Value>();
  v->writer = writer;
  v->seq = seq;
  v->words.assign(kWords, Stamp(writer, seq));
  return v;
}

TEST(SlotTest, ReadersSeeWholeValuesInEachWritersOrder) {
  struct Case {
    const char* name;
    std::size_t readers;
    std::size_t writers;
    bool update;  // writers replace through Update instead of Store
  };
  const Case kCases[] = {
      {"one writer, many readers", 4, 1, false},
      {"many writers, many readers", 3, 3, false},
      {"writers through Update", 3, 3, true},
  };
  constexpr std::uint64_t kStores = 2000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Slot<const Value> slot(Make(0, 0));
    std::atomic<std::size_t> writersLeft{c.writers};
    std::atomic<int> torn{0};
    std::atomic<int> backwards{0};
    std::atomic<std::uint64_t> loads{0};
    {
      std::vector<std::jthread> threads;
      for (std::size_t r = 0; r < c.readers; ++r) {
        threads.emplace_back([&] {
          // The last sequence number seen from each writer (writer 0 is the
          // start value).
          std::vector<std::uint64_t> last(c.writers + 1, 0);
          std::uint64_t n = 0;
          // At least one load after the writers are done.
          for (bool more = true; more;) {
            more = writersLeft.load() > 0;
            const std::shared_ptr<const Value> v = slot.Load();
            ++n;
            for (const std::uint64_t w : v->words) {
              if (w != Stamp(v->writer, v->seq)) ++torn;
            }
            if (v->seq < last[v->writer]) ++backwards;
            last[v->writer] = v->seq;
          }
          loads += n;
        });
      }
      for (std::size_t w = 1; w <= c.writers; ++w) {
        threads.emplace_back([&, w] {
          for (std::uint64_t seq = 1; seq <= kStores; ++seq) {
            if (c.update) {
              (void)slot.Update([&](const std::shared_ptr<const Value>&) { return Make(w, seq); });
            } else {
              slot.Store(Make(w, seq));
            }
          }
          --writersLeft;
        });
      }
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GE(loads.load(), c.readers);
    // The last value stored by some writer stands.
    const auto last = slot.Load();
    EXPECT_NE(last->writer, 0U);
    EXPECT_EQ(last->seq, kStores);
  }
}

// Update reads and replaces in one step: concurrent increments lose none,
// where a Load followed by a Store would.
TEST(SlotTest, UpdateLosesNoConcurrentChange) {
  constexpr int kThreads = 4;
  constexpr int kIncrements = 2000;
  Slot<const int> slot(std::make_shared<const int>(0));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kIncrements; ++i) {
          (void)slot.Update([](const std::shared_ptr<const int>& n) { return std::make_shared<const int>(*n + 1); });
        }
      });
    }
  }
  EXPECT_EQ(*slot.Load(), kThreads * kIncrements);
}

TEST(SlotTest, UpdateReturnsTheValueItPutAndMayKeepTheOldOne) {
  Slot<const int> slot;
  EXPECT_EQ(slot.Load(), nullptr);
  const auto first =
      slot.Update([](const std::shared_ptr<const int>& n) { return n ? n : std::make_shared<const int>(7); });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, 7);
  // Kept: the very same value, not a copy.
  const auto kept = slot.Update([](const std::shared_ptr<const int>& n) { return n; });
  EXPECT_EQ(kept, first);
  EXPECT_EQ(slot.Load(), first);
}

// Counts its destructions, and reads the slot it lived in as it goes: a slot
// that destroyed replaced values under its lock would deadlock here.
struct Probe {
  Slot<const Probe>* slot = nullptr;
  std::atomic<int>* destroyed = nullptr;
  ~Probe() {
    if (slot != nullptr) (void)slot->Load();
    ++*destroyed;
  }
};

TEST(SlotTest, ReplacedValueStaysWithItsReaderAndGoesOutsideTheLock) {
  std::atomic<int> destroyed{0};
  Slot<const Probe> slot;
  auto make = [&] {
    auto p = std::make_shared<Probe>();
    p->slot = &slot;
    p->destroyed = &destroyed;
    return std::shared_ptr<const Probe>(std::move(p));
  };
  struct Case {
    const char* name;
    bool update;
    bool readerHolds;  // a reader still holds the value being replaced
  };
  const Case kCases[] = {
      {"Store, last owner", false, false},
      {"Store, a reader holds it", false, true},
      {"Update, last owner", true, false},
      {"Update, a reader holds it", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    slot.Store(make());
    destroyed = 0;
    std::shared_ptr<const Probe> held = c.readerHolds ? slot.Load() : nullptr;
    if (c.update) {
      (void)slot.Update([&](const std::shared_ptr<const Probe>&) { return make(); });
    } else {
      slot.Store(make());
    }
    EXPECT_EQ(destroyed.load(), c.readerHolds ? 0 : 1);
    if (held) {
      EXPECT_NE(held, slot.Load());
      held.reset();
      EXPECT_EQ(destroyed.load(), 1);
    }
  }
  slot.Store(nullptr);
}

}  // namespace
}  // namespace tessaryn::sync
