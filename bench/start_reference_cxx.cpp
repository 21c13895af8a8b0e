// start_reference_cxx: the floor of the agent's start. A C++ program built
// with the agent's flags and linked to the same libstdc++ (the loader maps
// and initialises it as it does for the agent), which does nothing but start:
// started like the agent (link pipes on descriptors 3 and 4), it writes the
// start frame on descriptor 4 and waits for descriptor 3 to close. The frame
// is built in a std::string, whose members libstdc++ itself defines, so the
// library is needed at run time, not only at link time.
//
//   start_reference_cxx            the start above
//   start_reference_cxx version    writes one line on standard output and
//                                  exits (exec -> main of a C++ program)
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace {

void Put16(std::string& frame, std::size_t at, std::size_t v) {
  frame[at] = static_cast<char>(v & 0xff);
  frame[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "version") {
    std::string line(argv[0]);
    line += '\n';
    return WriteAll(STDOUT_FILENO, line) ? 0 : 1;
  }
  // Message header (size, header size 8, version 1), event header (sequence
  // 1, no reply, JSON, event 2 "child start"), then the data: the bytes the
  // agent writes.
  std::string frame(8 + 24, '\0');
  frame += R"({"Placeholder":0})";
  Put16(frame, 0, frame.size());
  Put16(frame, 4, 8);
  frame[6] = 1;
  frame[8] = 1;
  Put16(frame, 8 + 16, 1);
  Put16(frame, 8 + 18, 2);
  if (!WriteAll(4, frame)) return 1;

  char byte;
  while (::read(3, &byte, 1) > 0) {
  }
  return 0;
}
