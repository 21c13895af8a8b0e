/* start_reference: the least a start of the agent could be, to measure the
 * real one against. Started like the agent (link pipes on descriptors 3 and
 * 4), it runs the two host-fact pipelines through bash, reading their output
 * to the end as the agent does, then writes the start frame on descriptor 4
 * and waits for descriptor 3 to close.
 *
 *   start_reference            the start above
 *   start_reference version    writes one line on standard output and exits
 *                              (exec -> main of a plain C program)
 */
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static const char* const kPipelines[] = {
    "cat /etc/os-release | grep PRETTY_NAME | awk -F '=' '{print $2}'",
    "dmidecode  --type system | grep -E 'Manufacturer|Product Name|Serial Number'",
};

static void RunPipeline(const char* cmdline) {
  int out[2];
  if (pipe(out) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl("/bin/bash", "bash", "-c", cmdline, (char*)NULL);
    _exit(127);
  }
  close(out[1]);
  char buf[4096];
  while (read(out[0], buf, sizeof buf) > 0) {
  }
  close(out[0]);
  if (pid > 0) waitpid(pid, NULL, 0);
}

static void Put16(unsigned char* p, unsigned v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "version") == 0) {
    static const char kLine[] = "start_reference\n";
    return write(STDOUT_FILENO, kLine, sizeof kLine - 1) == (ssize_t)(sizeof kLine - 1) ? 0 : 1;
  }
  for (size_t i = 0; i < sizeof kPipelines / sizeof kPipelines[0]; ++i) RunPipeline(kPipelines[i]);

  /* Message header (size, header size 8, version 1), event header (sequence
   * 1, no reply, JSON, event 2 "child start"), then the data. */
  static const char kData[] = "{\"Placeholder\":0}";
  unsigned char frame[8 + 24 + sizeof kData - 1];
  memset(frame, 0, sizeof frame);
  Put16(frame, (unsigned)sizeof frame);
  Put16(frame + 4, 8);
  frame[6] = 1;
  frame[8] = 1;
  Put16(frame + 8 + 16, 1);
  Put16(frame + 8 + 18, 2);
  memcpy(frame + 32, kData, sizeof kData - 1);
  if (write(4, frame, sizeof frame) != (ssize_t)sizeof frame) return 1;

  char byte;
  while (read(3, &byte, 1) > 0) {
  }
  return 0;
}
