// The guarded task: a body whose start, end and unhandled failure are logged
// (module "GO_ROUTINE") instead of ending the process, and its start on a
// thread of its own.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace tessaryn::helper {

// Called with the failure that escaped a task body.
using FailureCallback = std::function<void(std::exception_ptr)>;

// Starts `body` on a new thread and returns at once. With a non-empty name,
// logs "<name> started" and, on every way out, "<name> stopped". An exception
// escaping `body` is the unhandled failure: after the stopped line, its error
// text (what() of a std::exception, Text() of a thrown errs::Error) is logged
// at error level, then `onFailure` (if set) is called with it; the process
// goes on. Callers that must wait for the task count it themselves.
// The thread drops `body` (and what it captured) as its very last step, after
// the stopped line and the callback; a body that could not be given a thread
// is dropped before GoWithRecover returns, and its failure logged as above.
void GoWithRecover(std::function<void()> body, std::string name, FailureCallback onFailure = nullptr);

// Runs `body` as a guarded task on the calling thread: the lines and the
// failure handling of GoWithRecover, without a thread of its own. Returns
// after the stopped line and the callback; never throws what `body` threw.
void RunGuarded(const std::function<void()>& body, const std::string& name, const FailureCallback& onFailure = nullptr);

// Handles `failure` as a guarded task's unhandled failure: logs its error
// text, if it carries one, then calls `onFailure` (if set), whose own failure
// is logged the same way and goes no further.
void Recover(const std::exception_ptr& failure, const FailureCallback& onFailure = nullptr);

}  // namespace tessaryn::helper
