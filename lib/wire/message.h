// Messages on the pipes between the agent's processes. A message is a plain
// struct whose fields are listed once, in a table (Message<T>::kFields), and
// that one table drives both Encode and Decode: the fields go out and come
// back in table order, as the texts and numbers of wire.h. A new field is one
// line in its message's table.
//
// What a field's member type becomes:
//   std::string                  a text (at most Limits::maxText bytes)
//   std::vector<std::string>     a list of texts (at most Limits::maxList)
//   bool                         a number, 0 or 1
//   integers, enums              a number (at most the field's `max`)
//   std::chrono::duration        its count, as a number (at most `max`)
//   a message (has a Message<>)  its fields, in place
//   std::vector<other>           a count (at most maxList), then each element
//   anything else                its Convert<T>: a value of one of the above
//
// Both ends are the same build (the processes are forks of one binary), so
// the layout carries no version: only the bounds are checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/errs/errs.h"
#include "lib/wire/wire.h"

namespace tessaryn::wire {

// What a decoder of one message takes at most: bytes of one text, items of
// one list. They hold for every field of the message, nested ones too.
struct Limits {
  std::size_t maxText = 0;
  std::size_t maxList = 0;
};

// Specialised for each message type T:
//   static constexpr std::tuple kFields{Field<&T::a>(), Field<&T::b>(max), ...};
// and, for a message decoded on its own (not only inside another), its bounds:
//   static constexpr Limits kLimits{...};
template <typename T>
struct Message;

// Specialised for a member type that travels as another (`Wire`, one of the
// types above): static Wire To(const T&); static T From(Wire&&).
template <typename T>
struct Convert;

// One field of a message: the member it reads and writes and, for a number,
// the largest value a decoder accepts.
template <auto M>
struct Field {
  static constexpr auto kMember = M;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

  constexpr Field() = default;
  constexpr explicit Field(std::uint64_t maxValue) : max(maxValue) {}
};

template <typename T>
concept IsMessage = requires {
  Message<T>::kFields;
};

namespace detail {

template <typename R, typename T>
T MemberTypeOf(T R::*);
template <auto M>
using MemberType = decltype(MemberTypeOf(M));

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
struct IsDuration : std::false_type {};
template <typename Rep, typename Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <typename T>
concept IsConverted = requires(const T& v) {
  Convert<T>::To(v);
};

template <typename T>
constexpr bool kIsNumber = std::is_integral_v<T> || std::is_enum_v<T> || IsDuration<T>::value;

template <typename T>
void Put(FieldWriter& w, const T& v) {
  if constexpr (IsMessage<T>) {
    std::apply([&](const auto&... field) { (Put(w, v.*(std::remove_cvref_t<decltype(field)>::kMember)), ...); },
               Message<T>::kFields);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.Text(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    w.Texts(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Number(v ? 1 : 0);
  } else if constexpr (IsDuration<T>::value) {
    w.Number(static_cast<std::uint64_t>(v.count()));
  } else if constexpr (kIsNumber<T>) {
    w.Number(static_cast<std::uint64_t>(v));
  } else if constexpr (IsVector<T>::value) {
    w.Number(v.size());
    for (const auto& e : v) Put(w, e);
  } else {
    static_assert(IsConverted<T>, "a field is a text, a number, a message, a list, or has a Convert<>");
    Put(w, Convert<T>::To(v));
  }
}

// Reads fields in order, stopping at the first error: after one, nothing is
// read and `status` keeps it.
struct Reader {
  FieldReader& in;
  errs::Status status = {};

  template <typename T>
  void Get(T& out, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    if (!status) return;
    if constexpr (IsMessage<T>) {
      std::apply(
          [&](const auto&... field) { (Get(out.*(std::remove_cvref_t<decltype(field)>::kMember), field.max), ...); },
          Message<T>::kFields);
    } else if constexpr (std::is_same_v<T, std::string>) {
      Take(in.Text(), out);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      Take(in.Texts(), out);
    } else if constexpr (kIsNumber<T>) {
      auto n = in.Number();
      if (!n) return Fail(n.error());
      // A bool is 0 or 1: every value decoded encodes to the same bytes.
      if (*n > max || (std::is_same_v<T, bool> && *n > 1)) return Fail(ErrMalformed());
      if constexpr (std::is_same_v<T, bool>) {
        out = *n != 0;
      } else if constexpr (IsDuration<T>::value) {
        out = T(static_cast<typename T::rep>(*n));
      } else {
        out = static_cast<T>(*n);
      }
    } else if constexpr (IsVector<T>::value) {
      auto count = in.Number();
      if (!count) return Fail(count.error());
      // Every element takes a byte at least: a count the payload cannot hold
      // is refused before anything is reserved.
      if (*count > in.MaxList() || *count > in.Remaining()) return Fail(ErrMalformed());
      out.clear();
      out.reserve(static_cast<std::size_t>(*count));
      for (std::uint64_t i = 0; i < *count && status; ++i) Get(out.emplace_back());
    } else {
      static_assert(IsConverted<T>, "a field is a text, a number, a message, a list, or has a Convert<>");
      std::remove_cvref_t<decltype(Convert<T>::To(out))> wire;
      Get(wire);
      if (status) out = Convert<T>::From(std::move(wire));
    }
  }

 private:
  template <typename V>
  void Take(errs::Result<V> got, V& out) {
    if (!got) return Fail(got.error());
    out = std::move(*got);
  }
  void Fail(const errs::Error& err) { status = errs::Fail(err); }
};

}  // namespace detail

// The payload of `value`.
template <typename T>
[[nodiscard]] std::string Encode(const T& value) {
  FieldWriter w;
  detail::Put(w, value);
  return w.Take();
}

// A `T` from a whole payload within `limits`; bytes cut short, left over or
// out of bounds fail with ErrMalformed().
template <typename T>
[[nodiscard]] errs::Result<T> Decode(std::string_view payload, Limits limits) {
  FieldReader in(payload, limits.maxText, limits.maxList);
  detail::Reader r{in};
  T out{};
  r.Get(out);
  if (!r.status) return errs::Fail(r.status.error());
  if (auto end = in.End(); !end) return errs::Fail(end.error());
  return out;
}

// A message within its own bounds (Message<T>::kLimits).
template <IsMessage T>
[[nodiscard]] errs::Result<T> Decode(std::string_view payload) {
  return Decode<T>(payload, Message<T>::kLimits);
}

}  // namespace tessaryn::wire
