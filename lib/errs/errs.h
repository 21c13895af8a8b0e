// Errors as values: a text, optionally wrapping an inner error, comparable by
// identity with the fixed error values each room makes once at start.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tessaryn::errs {

class Error {
 public:
  // A new error value with its own identity. Fixed values are made once and
  // kept (for example as function-local constants returned by reference).
  [[nodiscard]] static Error New(std::string text);

  // An error whose text is "msg: <this error's text>" and which wraps *this,
  // so Is(*this) holds for it.
  [[nodiscard]] Error Wrap(std::string_view msg) const;

  [[nodiscard]] const std::string& Text() const;

  // True when this error is `target` or wraps it, at any depth.
  [[nodiscard]] bool Is(const Error& target) const;

  // The error this one wraps, or nullptr.
  [[nodiscard]] const Error* Unwrap() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  std::unique_ptr<Error> inner;  // null for a root error
};

inline const std::string& Error::Text() const { return node_->text; }

// errno as an error value: the platform's text with its first letter in lower
// case ("no such file or directory").
[[nodiscard]] Error FromErrno(int errnum);

// "prefix: <errno text>", for example "open /a/b: permission denied".
[[nodiscard]] Error FromErrno(int errnum, std::string_view prefix);

// End of stream on a read, distinguishable from every other read error.
[[nodiscard]] const Error& EOFError();

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tessaryn::errs
