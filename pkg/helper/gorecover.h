// The guarded task start: a detached thread whose start, end and unhandled
// failure are logged (module "GO_ROUTINE") instead of ending the process.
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

}  // namespace tessaryn::helper
