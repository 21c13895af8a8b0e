#include "lib/wire/layout.h"

#include <cstdint>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace tessaryn::wire {
namespace {

// Two versions of one message, and of one struct crossing as memory.
struct Before {
  std::string name;
  std::int32_t count = 0;
};
struct After {
  std::string name;
  std::int64_t count = 0;
};
struct Reordered {
  std::int32_t count = 0;
  std::string name;
};

}  // namespace

template <>
struct Message<Before> {
  static constexpr std::tuple kFields{Field<&Before::name>(), Field<&Before::count>()};
};
template <>
struct Message<After> {
  static constexpr std::tuple kFields{Field<&After::name>(), Field<&After::count>()};
};
template <>
struct Message<Reordered> {
  static constexpr std::tuple kFields{Field<&Reordered::count>(), Field<&Reordered::name>()};
};

namespace {

// The name of the struct is left out here, so that only its layout tells
// the two apart.
template <typename T>
constexpr std::uint64_t FieldsOnly() {
  Fingerprint f;
  std::apply(
      [&f](const auto&... field) {
        (f.Member<detail::MemberType<std::remove_cvref_t<decltype(field)>::kMember>>(0), ...);
      },
      Message<T>::kFields);
  return f.Value();
}

struct Functions {
  std::uint64_t fingerprint = 0;
  int (*run)(const Before&) = nullptr;
};
struct FunctionsChanged {
  std::uint64_t fingerprint = 0;
  int (*run)(const After&) = nullptr;
};

template <typename T, typename Run>
constexpr std::uint64_t OfFunctions() {
  return Fingerprint().Member<std::uint64_t>(offsetof(T, fingerprint)).Member<Run>(offsetof(T, run)).Value();
}

TEST(LayoutTest, AChangedFieldTypeOrOrderOrSignatureChangesTheFingerprint) {
  static_assert(Fingerprint().Type<Before>().Value() == Fingerprint().Type<Before>().Value());
  static_assert(FieldsOnly<Before>() != FieldsOnly<After>(), "a member's type changed");
  static_assert(FieldsOnly<Before>() != FieldsOnly<Reordered>(), "members reordered");
  static_assert(Fingerprint().Type<Before>().Value() != Fingerprint().Type<After>().Value());
  static_assert(OfFunctions<Functions, decltype(Functions::run)>() !=
                    OfFunctions<FunctionsChanged, decltype(FunctionsChanged::run)>(),
                "a function's signature changed");
  // A field's bound is part of what both ends must share.
  constexpr std::uint64_t loose = Fingerprint().Add(Field<&Before::count>().max).Value();
  constexpr std::uint64_t tight = Fingerprint().Add(Field<&Before::count>(5).max).Value();
  EXPECT_NE(loose, tight);
}

}  // namespace
}  // namespace tessaryn::wire
