// Built by CTest only: case 0 must compile (outside text through its
// containing formatter); every other case logs outside text raw and must not.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/logsafe/logsafe.h"

std::string Line(const tessaryn::logsafe::Outside& body) {
#if TESSARYN_SNIPPET_CASE == 0
  return fmt::format("error status code: 500, body: {}", body);
#elif TESSARYN_SNIPPET_CASE == 1
  const std::string_view raw = body;
  return fmt::format("body: {}", raw);
#elif TESSARYN_SNIPPET_CASE == 2
  return "body: " + body;
#elif TESSARYN_SNIPPET_CASE == 3
  return std::string("body: ").append(body);
#endif
}
