#include "pkg/helper/gorecover.h"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/errs/errs.h"
#include "lib/loglines/loglines.h"
#include "pkg/log/log.h"

namespace tessaryn::helper {
namespace {

// The error text a failure carries, or nothing for a failure of another type.
std::optional<std::string> FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const errs::Error& e) {
    return e.Text();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void Recover(const std::exception_ptr& failure, const FailureCallback& onFailure) {
  if (auto text = FailureText(failure)) log::GoRoutine().Log(log::Level::kError, std::move(*text));
  if (!onFailure) return;
  try {
    onFailure(failure);
  } catch (...) {
    if (auto text = FailureText(std::current_exception())) log::GoRoutine().Log(log::Level::kError, std::move(*text));
  }
}

void RunGuarded(const std::function<void()>& body, const std::string& name, const FailureCallback& onFailure) {
  if (!name.empty()) log::GoRoutine().Infof("{}{}", name, loglines::kTaskStartedSuffix);
  std::exception_ptr failure;
  try {
    body();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!name.empty()) log::GoRoutine().Infof("{}{}", name, loglines::kTaskStoppedSuffix);
  if (failure) Recover(failure, onFailure);
}

void GoWithRecover(std::function<void()> body, std::string name, FailureCallback onFailure) {
  try {
    std::thread([body = std::move(body), name = std::move(name), onFailure = std::move(onFailure)] {
      RunGuarded(body, name, onFailure);
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be made: the body never runs and is destroyed here, so
    // the caller's count (held by the body) is released. Treat it as the
    // task's unhandled failure.
    Recover(std::current_exception(), onFailure);
  }
}

}  // namespace tessaryn::helper
