// The threads of a running process by name, as the kernel shows them
// (/proc/<pid>/task/<tid>/comm), for end-to-end tests of what the agent and
// its processes run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessaryn::harness::testing {

// The names of the process's threads; empty once the process is gone.
inline std::multiset<std::string> ThreadNames(pid_t pid) {
  std::multiset<std::string> names;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.insert(name);  // a thread that just ended has none
  }
  return names;
}

// The ids of the process's children, whichever of its threads made them.
inline std::vector<pid_t> ChildPids(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    for (pid_t child = 0; in >> child;) children.push_back(child);
  }
  return children;
}

// Reads ThreadNames(pid) until it is `want` or `bound` has passed (threads
// start and end on their own time); returns the last names read.
inline std::multiset<std::string> WaitForThreadNames(pid_t pid, const std::multiset<std::string>& want,
                                                     std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto names = ThreadNames(pid);
    if (names == want || std::chrono::steady_clock::now() >= deadline) return names;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// For messages: the names, one after another.
inline std::string Describe(const std::multiset<std::string>& names) {
  std::ostringstream out;
  for (const auto& n : names) out << '"' << n << "\" ";
  return out.str();
}

}  // namespace tessaryn::harness::testing
