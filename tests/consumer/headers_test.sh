#!/usr/bin/env bash
# The installed headers as consumers on other compilers see them: all of them together compile
# as C++17 (the standard the CMake package asks for), and with the MinGW-w64 compiler, when it is
# installed, both after <windows.h> (whose S_OK, E_FAIL, ... are macros) and before it.
#   headers_test.sh BUILD_DIR CXX [MINGW_CXX]
set -euo pipefail
build=$1 cxx=$2 mingw=${3:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/plx-headers.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "headers test: FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" --component Development >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install --component Development"; }
includes=()
for header in "$work"/prefix/include/TYNPLXClient/*.h; do
  includes+=("#include <TYNPLXClient/$(basename "$header")>")
done
[ ${#includes[@]} -gt 0 ] || fail "no headers installed under include/TYNPLXClient"
printf '%s\n' "${includes[@]}" >"$work/all.cpp"
{ echo '#include <windows.h>'; cat "$work/all.cpp"; } >"$work/windows-first.cpp"
{ cat "$work/all.cpp"; echo '#include <windows.h>'; } >"$work/windows-last.cpp"

compile() { # name compiler file
  "$2" -std=c++17 -fsyntax-only -Wall -Wextra -I"$work/prefix/include" "$3" >"$work/log" 2>&1 ||
    { head -n 40 "$work/log" >&2; fail "$1"; }
}
compile "the headers as C++17" "$cxx" "$work/all.cpp"
if [ -z "$mingw" ] || ! command -v "$mingw" >/dev/null; then
  echo "headers test: C++17 passed; MinGW-w64 compiler not found, the Windows checks are skipped"
  exit 0
fi
compile "the headers after <windows.h>" "$mingw" "$work/windows-first.cpp"
compile "the headers before <windows.h>" "$mingw" "$work/windows-last.cpp"
compile "the headers without <windows.h>" "$mingw" "$work/all.cpp"
echo "headers test: C++17 and MinGW-w64 with and without <windows.h> passed"
