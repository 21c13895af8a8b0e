#!/usr/bin/env bash
# Prints, one a line, the CMake options of a build with Debian's packaging
# flags, as a Debian package build hands them to CMake: dpkg-buildflags with
# every hardening feature (DEB_BUILD_MAINT_OPTIONS, when set, wins), CPPFLAGS
# folded into CFLAGS and CXXFLAGS, and the build type None so that CMake adds
# nothing of its own. The packages are built with them (tools/package.sh) and
# CI's normal build uses them (tools/test.sh), so what ships is what is tested.
# Run from the source root: the flags map its path away (-ffile-prefix-map).
#   mapfile -t flags < <(bash tools/packaging_flags.sh)
set -euo pipefail
command -v dpkg-buildflags >/dev/null || { echo "dpkg-buildflags is missing: run bash tools/setup.sh" >&2; exit 1; }
export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
flag() { dpkg-buildflags --get "$1"; }
cppflags=$(flag CPPFLAGS)
ldflags=$(flag LDFLAGS)
echo "-DCMAKE_BUILD_TYPE=None"
echo "-DCMAKE_C_FLAGS=$(flag CFLAGS) $cppflags"
echo "-DCMAKE_CXX_FLAGS=$(flag CXXFLAGS) $cppflags"
echo "-DCMAKE_EXE_LINKER_FLAGS=$ldflags"
echo "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags"
echo "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags"
