// Runs a seccomp program (classic BPF) in user space the way the kernel does:
// first the checks the kernel makes before it installs a program, then the
// program on one call. Tests put a table of calls to a filter with it, so a
// wrong jump or a dropped bit fails a test instead of a confined process.
//
// Written from the kernel's rules alone; it shares no code or constants with
// the filter compiler (lib/confine/filter.cpp), so the two check each other.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstdint>
#include <span>
#include <string>

namespace tessaryn::confine::testing {

struct EvalResult {
  bool ok = false;           // false: the kernel would not install the program
  std::uint32_t action = 0;  // the value returned (SECCOMP_RET_*), when ok
  std::string error;         // why not ok: the instruction and the rule it breaks
};

// Empty when the kernel would install `program` as a seccomp filter, else
// why not: its length (1..BPF_MAXINSNS), an opcode seccomp does not take, a
// load outside seccomp_data or not 32-bit aligned, a jump past the end, a
// scratch word read before every path has stored it, a last instruction that
// is not a return.
[[nodiscard]] std::string ProgramError(std::span<const sock_filter> program);

// Checks `program` as ProgramError does, then runs it on `call`.
[[nodiscard]] EvalResult Evaluate(std::span<const sock_filter> program, const seccomp_data& call);

}  // namespace tessaryn::confine::testing
