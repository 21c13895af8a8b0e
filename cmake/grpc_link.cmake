# How gRPC and protobuf are linked. `tessaryn_grpc` is what code that uses
# them links; what it brings depends on the final binary:
#   - a binary with the target property TESSARYN_STATIC_GRPC set gets
#     Debian's static archives of gRPC (its no-TLS build: the shield agent is
#     reached in plaintext on loopback), protobuf, abseil and their helpers;
#   - every other binary (tests, tools, benchmarks) the shared libraries.
# The agent starts on every desktop and stays for days: loading some sixty
# shared libraries cost most of its start and left their relocated data and
# code resident. Static archives keep only the code the agent calls.

option(TESSARYN_STATIC_GRPC "Link gRPC, protobuf and abseil statically into tessaryn-hwd" ON)

add_library(tessaryn_grpc INTERFACE)
set(_tessaryn_static_grpc "$<BOOL:$<TARGET_PROPERTY:TESSARYN_STATIC_GRPC>>")
target_link_libraries(tessaryn_grpc INTERFACE
  "$<$<NOT:${_tessaryn_static_grpc}>:gRPC::grpc++>"
  "$<$<NOT:${_tessaryn_static_grpc}>:protobuf::libprotobuf>"
  "$<${_tessaryn_static_grpc}:tessaryn_grpc_static>")

# tessaryn_grpc_static: the archives, in one group (they refer to each other
# in every direction), then the shared libraries they need.
set(_tessaryn_grpc_archives grpc++_unsecure grpc_unsecure upb re2 cares address_sorting gpr protobuf)
set(_tessaryn_grpc_archive_paths "")
foreach(name IN LISTS _tessaryn_grpc_archives)
  find_library(TESSARYN_ARCHIVE_${name} NAMES lib${name}.a)
  if(NOT TESSARYN_ARCHIVE_${name})
    message(FATAL_ERROR "static archive lib${name}.a not found: install Debian's -dev package of it, or set -DTESSARYN_STATIC_GRPC=OFF")
  endif()
  list(APPEND _tessaryn_grpc_archive_paths "${TESSARYN_ARCHIVE_${name}}")
endforeach()
get_filename_component(_tessaryn_archive_dir "${TESSARYN_ARCHIVE_protobuf}" DIRECTORY)
file(GLOB _tessaryn_absl_archives "${_tessaryn_archive_dir}/libabsl_*.a")
list(APPEND _tessaryn_grpc_archive_paths ${_tessaryn_absl_archives})
list(JOIN _tessaryn_grpc_archive_paths "," _tessaryn_grpc_group)

find_package(ZLIB REQUIRED)
add_library(tessaryn_grpc_static INTERFACE)
target_link_libraries(tessaryn_grpc_static INTERFACE
  "$<LINK_GROUP:RESCAN,${_tessaryn_grpc_group}>" ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS} m rt)
