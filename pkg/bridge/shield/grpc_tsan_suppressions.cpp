// ThreadSanitizer suppressions for programs that run gRPC: link this file
// into the executable itself (the runtime looks the hook up there).
//
// Debian's gRPC, protobuf, upb and abseil are not built with ThreadSanitizer:
// they synchronise through atomics and futexes it cannot see, so every
// hand-over between gRPC's threads shows up as a race. Only reports whose
// stacks pass through those libraries are suppressed; races between this
// project's own threads are still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libupb.so\n"
         "race:libabsl_\n"
         "race:grpc::ProtoBufferReader\n"
         "race:grpc::ProtoBufferWriter\n";
}
#endif
