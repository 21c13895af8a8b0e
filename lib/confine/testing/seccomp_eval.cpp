/*
 * Validates a classic BPF program in one forward pass, then interprets it over a single
 * seccomp_data. ProgramError stops at the first instruction that breaks a rule and, on the way,
 * tracks which scratch words are stored on every path. Evaluate runs it first and depends on the
 * result: jump targets, scratch indexes and load offsets are then used without further checks.
 * Registers, scratch words and the program counter are locals, so calls share no state.
 */
#include "lib/confine/testing/seccomp_eval.h"

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace tessaryn::confine::testing {
namespace {

using Code = std::uint16_t;

// The opcodes seccomp accepts; LD|W|ABS is checked further where it is used.
bool Accepted(Code code) {
  switch (code) {
    case BPF_LD | BPF_W | BPF_ABS:
    case BPF_LD | BPF_W | BPF_LEN:
    case BPF_LDX | BPF_W | BPF_LEN:
    case BPF_LD | BPF_IMM:
    case BPF_LDX | BPF_IMM:
    case BPF_LD | BPF_MEM:
    case BPF_LDX | BPF_MEM:
    case BPF_ST:
    case BPF_STX:
    case BPF_MISC | BPF_TAX:
    case BPF_MISC | BPF_TXA:
    case BPF_ALU | BPF_NEG:
    case BPF_JMP | BPF_JA:
    case BPF_RET | BPF_K:
    case BPF_RET | BPF_A:
      return true;
  }
  const Code op = BPF_OP(code);
  if (BPF_CLASS(code) == BPF_ALU) {
    // No BPF_MOD: the classic set has it, seccomp does not.
    const bool known = op == BPF_ADD || op == BPF_SUB || op == BPF_MUL || op == BPF_DIV || op == BPF_AND ||
                       op == BPF_OR || op == BPF_XOR || op == BPF_LSH || op == BPF_RSH;
    // Class, operation and source together cover the low byte, so this refuses codes with higher
    // bits set. BPF_JEQ with a constant is 0x15; 0x0115 has the same parts but leaves 0x0100 over.
    return known && (code & ~(BPF_CLASS(code) | op | BPF_SRC(code))) == 0;
  }
  if (BPF_CLASS(code) == BPF_JMP) {
    const bool known = op == BPF_JEQ || op == BPF_JGT || op == BPF_JGE || op == BPF_JSET;
    return known && (code & ~(BPF_CLASS(code) | op | BPF_SRC(code))) == 0;
  }
  return false;
}

// BPF_JA is left out because it takes its distance from k, while the others choose between jt and
// jf.
bool Conditional(Code code) { return BPF_CLASS(code) == BPF_JMP && BPF_OP(code) != BPF_JA; }

std::string At(std::size_t pc, std::string_view what) {
  return "instruction " + std::to_string(pc) + ": " + std::string(what);
}

// Arithmetic is unsigned and wraps modulo 2^32, so 0 - 1 gives 0xffffffff. The shift mask matters
// only for amounts from X, since ProgramError refuses constants of 32 or more: X = 33 shifts by 1.
std::uint32_t Alu(Code op, std::uint32_t a, std::uint32_t operand) {
  switch (op) {
    case BPF_ADD:
      return a + operand;
    case BPF_SUB:
      return a - operand;
    case BPF_MUL:
      return a * operand;
    case BPF_DIV:
      return a / operand;  // a zero divisor is handled by the caller
    case BPF_AND:
      return a & operand;
    case BPF_OR:
      return a | operand;
    case BPF_XOR:
      return a ^ operand;
    case BPF_LSH:
      return a << (operand & 31);  // as the kernel's interpreter masks it
    case BPF_RSH:
      return a >> (operand & 31);
    case BPF_NEG:
      return 0U - a;
  }
  return a;
}

bool Taken(Code op, std::uint32_t a, std::uint32_t operand) {
  switch (op) {
    case BPF_JEQ:
      return a == operand;
    case BPF_JGT:
      return a > operand;
    case BPF_JGE:
      return a >= operand;
    case BPF_JSET:
      return (a & operand) != 0;
  }
  return false;
}

}  // namespace

std::string ProgramError(std::span<const sock_filter> program) {
  const std::size_t n = program.size();
  if (n == 0 || n > BPF_MAXINSNS) return "length " + std::to_string(n) + " is not 1.." + std::to_string(BPF_MAXINSNS);
  // Per instruction, the scratch words stored on every path that reaches it
  // (unreached: all). The kernel carries the mask on past a return too.
  std::vector<std::uint16_t> stored(n, 0xffff);
  // Nothing is stored on entry, so any scratch read needs a store before it.
  std::uint16_t valid = 0;
  for (std::size_t pc = 0; pc < n; ++pc) {
    const sock_filter& f = program[pc];
    const std::size_t left = n - pc - 1;  // instructions after this one
    if (!Accepted(f.code)) return At(pc, "opcode not accepted by seccomp");
    // Merges the fall-through path with the jumps that land here. If one path stored words 0 and 1
    // (binary 11) and another only word 0 (01), the result is 01 and reading word 1 is refused.
    // One pass is enough because every jump source comes earlier.
    valid &= stored[pc];
    switch (f.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        // seccomp_data is 64 bytes, so 60 is the last offset taken; 62 is unaligned and 64 is
        // outside.
        if (f.k >= sizeof(seccomp_data) || f.k % 4 != 0) return At(pc, "load outside seccomp_data or unaligned");
        break;
      case BPF_ALU | BPF_DIV | BPF_K:
        if (f.k == 0) return At(pc, "division by zero");
        break;
      case BPF_ALU | BPF_LSH | BPF_K:
      case BPF_ALU | BPF_RSH | BPF_K:
        if (f.k >= 32) return At(pc, "shift of 32 or more");
        break;
      case BPF_ST:
      case BPF_STX:
        if (f.k >= BPF_MEMWORDS) return At(pc, "scratch word out of range");
        valid |= static_cast<std::uint16_t>(1U << f.k);
        break;
      case BPF_LD | BPF_MEM:
      case BPF_LDX | BPF_MEM:
        if (f.k >= BPF_MEMWORDS) return At(pc, "scratch word out of range");
        if ((valid & (1U << f.k)) == 0) return At(pc, "scratch word read before it is stored");
        break;
      case BPF_JMP | BPF_JA:
        // Comparing with `left` before adding keeps a huge k from wrapping and the index below in
        // range. With n = 3 at pc 0, left is 2: k = 1 reaches the last instruction, k = 2 is
        // refused.
        if (f.k >= left) return At(pc, "jump past the end");
        stored[pc + 1 + f.k] &= valid;
        // Control does not fall through, so the next instruction starts from all ones, the neutral
        // value for &=, and only jumps recorded in `stored` count.
        valid = 0xffff;
        break;
    }
    if (Conditional(f.code)) {
      if (f.jt >= left || f.jf >= left) return At(pc, "jump past the end");
      stored[pc + 1 + f.jt] &= valid;
      stored[pc + 1 + f.jf] &= valid;
      valid = 0xffff;
    }
  }
  // Jumps only go forward, so with a return last no path runs off the end.
  if (BPF_CLASS(program[n - 1].code) != BPF_RET) return At(n - 1, "the last instruction is not a return");
  return {};
}

EvalResult Evaluate(std::span<const sock_filter> program, const seccomp_data& call) {
  if (std::string error = ProgramError(program); !error.empty()) return {.error = std::move(error)};
  std::uint32_t a = 0;
  std::uint32_t x = 0;
  std::uint32_t mem[BPF_MEMWORDS] = {};
  std::size_t pc = 0;
  while (pc < program.size()) {
    // pc already points at the next instruction when a jump adds its offset, matching the pc + 1 +
    // offset used by ProgramError.
    const sock_filter& f = program[pc++];
    const Code op = BPF_OP(f.code);
    switch (BPF_CLASS(f.code)) {
      case BPF_LD:
      case BPF_LDX: {
        std::uint32_t v = 0;
        if (BPF_MODE(f.code) == BPF_ABS) {
          // Copies four bytes in host order, so a 64-bit argument takes two loads. On a
          // little-endian machine the low half of args[0] is at offset 16, the high half at 20.
          std::memcpy(&v, reinterpret_cast<const unsigned char*>(&call) + f.k, sizeof v);
        } else if (BPF_MODE(f.code) == BPF_LEN) {
          v = sizeof(seccomp_data);
        } else if (BPF_MODE(f.code) == BPF_MEM) {
          v = mem[f.k];
        } else {
          v = f.k;
        }
        (BPF_CLASS(f.code) == BPF_LD ? a : x) = v;
        break;
      }
      case BPF_ST:
        mem[f.k] = a;
        break;
      case BPF_STX:
        mem[f.k] = x;
        break;
      case BPF_ALU: {
        const std::uint32_t operand = BPF_SRC(f.code) == BPF_X ? x : f.k;
        // A zero divisor in X ends the program with 0 (kill), as the kernel does.
        if (op == BPF_DIV && operand == 0) return {.ok = true, .action = 0, .error = {}};
        a = Alu(op, a, operand);
        break;
      }
      case BPF_JMP:
        if (op == BPF_JA) {
          pc += f.k;
        } else {
          pc += Taken(op, a, BPF_SRC(f.code) == BPF_X ? x : f.k) ? f.jt : f.jf;
        }
        break;
      case BPF_RET:
        // ok only says that the program was accepted and returned; it is true for an action that
        // kills as well.
        return {.ok = true, .action = BPF_RVAL(f.code) == BPF_A ? a : f.k, .error = {}};
      case BPF_MISC:
        if (BPF_MISCOP(f.code) == BPF_TAX) {
          x = a;
        } else {
          a = x;
        }
        break;
    }
  }
  return {.error = "ran off the end"};  // ProgramError rules this out
}

}  // namespace tessaryn::confine::testing
