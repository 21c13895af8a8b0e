/*
 * Builds errors on shared, immutable nodes, each with a text and optionally the error it wraps.
 * Copies of an Error share one node, and Is compares node pointers along the chain, so equal texts
 * alone do not match.
 */
#include "lib/errs/errs.h"

#include <cctype>
#include <cstring>

namespace tessaryn::errs {

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view msg) const {
  auto node = std::make_shared<Node>();
  node->text.reserve(msg.size() + 2 + Text().size());
  node->text.append(msg).append(": ").append(Text());
  // The copy shares this error's node, which keeps its identity and lets the wrapper outlive the
  // original.
  node->inner = std::make_unique<Error>(*this);
  return Error(std::move(node));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

const Error* Error::Unwrap() const { return node_->inner.get(); }

Error FromErrno(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::New(std::move(text));
}

Error FromErrno(int errnum, std::string_view prefix) {
  std::string text(prefix);
  // Only the text is joined; the result wraps nothing.
  text.append(": ").append(FromErrno(errnum).Text());
  return Error::New(std::move(text));
}

const Error& EOFError() {
  static const Error kEOF = Error::New("EOF");
  return kEOF;
}

}  // namespace tessaryn::errs
