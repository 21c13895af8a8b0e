// A fingerprint of types' layouts, computed by the compiler: what two
// separately built parts of one release (the agent and a module it loads)
// must agree on. Each type adds its name as the compiler spells it (so a
// member's type, or a function pointer's signature, counts), its size and
// its alignment; a message (message.h) adds each field of its table in
// order, recursively. A struct that is not a message adds its members'
// offsets through Fingerprint::Member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lib/wire/message.h"

namespace tessaryn::wire {

// The compiler's spelling of `T`, inside the text of this function's name.
template <typename T>
constexpr std::string_view TypeName() {
  return __PRETTY_FUNCTION__;
}

class Fingerprint {
 public:
  // FNV-1a over everything added, in order.
  constexpr Fingerprint& Add(std::string_view text) {
    for (const char c : text) Byte(static_cast<unsigned char>(c));
    Byte(0);
    return *this;
  }
  constexpr Fingerprint& Add(std::uint64_t n) {
    for (int i = 0; i < 8; ++i) Byte(static_cast<unsigned char>((n >> (8 * i)) & 0xff));
    return *this;
  }

  // `T`'s name, size and alignment; for a message, each field too; for a
  // list, its element.
  template <typename T>
  constexpr Fingerprint& Type() {
    Add(TypeName<T>()).Add(sizeof(T)).Add(alignof(T));
    if constexpr (IsMessage<T>) {
      std::apply([this](const auto&... field) { (AddField(field), ...); }, Message<T>::kFields);
    } else if constexpr (detail::IsVector<T>::value) {
      Type<typename T::value_type>();
    }
    return *this;
  }

  // One member of a struct that is not a message: its offset and its type.
  template <typename M>
  constexpr Fingerprint& Member(std::size_t offset) {
    return Add(offset).Type<M>();
  }

  [[nodiscard]] constexpr std::uint64_t Value() const { return hash_; }

 private:
  template <typename F>
  constexpr void AddField(const F& field) {
    Add(field.max).template Type<detail::MemberType<F::kMember>>();
  }
  constexpr void Byte(unsigned char b) {
    hash_ ^= b;
    hash_ *= 0x100000001b3ULL;
  }

  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace tessaryn::wire
