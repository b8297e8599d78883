#!/usr/bin/env bash
# The library in the two other forms a consumer gets it: a static build (BUILD_SHARED_LIBS=OFF)
# installed into a prefix, and the .deb packages that cpack makes of the build tree, installed
# with dpkg into a scratch root whose package database is a copy of the machine's (so that
# dpkg checks their dependencies against what is installed). Against each, examples/ is built
# through the CMake package and through pkg-config (--static for the static build, the README's
# own command line for the packages), and every program checks in two files and checks them
# out again, byte for byte, against the build tree's plx-server.
#   package_test.sh BUILD_DIR SOURCE_DIR CXX VERSION
set -euo pipefail
build=$1 source=$2 cxx=$3 version=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/plx-package.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package test: FAILED: $*" >&2; exit 1; }
step() { # name command...: runs the command with its output in a log, shown when it fails
  local name=$1; shift
  "$@" >"$work/step.log" 2>&1 || { tail -n 40 "$work/step.log" >&2; fail "$name"; }
}
build_examples_with_cmake() { # prefix out
  step "configure examples against $1" cmake -S "$source/examples" -B "$2" -G Ninja \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$1"
  step "build examples against $1" cmake --build "$2"
}
not_linked_to_the_shared_library() { # binary...
  local bin
  for bin in "$@"; do
    ! readelf -d "$bin" | grep -q 'NEEDED.*libtynplxclient' || fail "$bin loads the shared library"
  done
}

# The static library.
step "configure the static build" cmake -S "$source" -B "$work/static" -G Ninja -DBUILD_SHARED_LIBS=OFF \
  -DCMAKE_CXX_COMPILER="$cxx" -DPLX_BUILD_TOOLS=OFF -DPLX_BUILD_TESTS=OFF -DPLX_BUILD_BENCH=OFF
step "build the static library" cmake --build "$work/static" -j 4
step "install the static library" cmake --install "$work/static" --prefix "$work/static-prefix"
static_lib=$(find "$work/static-prefix" -name libtynplxclient.a)
[ -n "$static_lib" ] || fail "no libtynplxclient.a installed"
[ -z "$(find "$work/static-prefix" -name 'libtynplxclient.so*')" ] || fail "the static build installed a shared library"
build_examples_with_cmake "$work/static-prefix" "$work/static-cmake"
mkdir -p "$work/static-pkg-config"
for example in checkin checkout; do
  # shellcheck disable=SC2046 # the flags are words
  step "build $example with pkg-config --static" "$cxx" -std=c++17 "$source/examples/$example.cpp" \
    -o "$work/static-pkg-config/$example" \
    $(PKG_CONFIG_PATH="$(dirname "$static_lib")/pkgconfig" pkg-config --static --cflags --libs tynplxclient)
done
not_linked_to_the_shared_library "$work"/static-cmake/check{in,out} "$work"/static-pkg-config/check{in,out}

# The Debian packages.
step "cpack" cpack --config "$build/CPackConfig.cmake" -B "$work/debs"
major=${version%%.*}
debs=()
for package in "libtynplxclient$major" libtynplxclient-dev plx; do
  deb="$work/debs/${package}_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(ls "$work/debs")"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/copyright" | grep -qx 'License: Apache-2.0' ||
    fail "$package: its copyright file does not say License: Apache-2.0"
  debs+=("$deb")
done
dpkg-deb -f "${debs[1]}" Depends | grep -q "libtynplxclient$major (= $version)" ||
  fail "libtynplxclient-dev does not depend on libtynplxclient$major (= $version)"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
step "dpkg -i into a scratch root" dpkg --root="$root" --force-not-root --force-script-chrootless \
  --log="$work/dpkg.log" -i "${debs[@]}"
[ "$("$root/usr/bin/plx" --version)" = "plx $version" ] || fail "the packaged plx does not say 'plx $version'"
[ ! -e "$root/usr/bin/plx-server" ] || fail "plx-server was packaged without PLX_INSTALL_SERVER"
build_examples_with_cmake "$root/usr" "$work/deb-cmake"
# The README's pkg-config command, as written there.
readme_line=$(grep -m1 -E '^ +c\+\+ .*myapp\.cpp.*pkg-config --cflags --libs tynplxclient' "$source/README.md" | sed 's/^ *//')
[ -n "$readme_line" ] || fail "the README has no pkg-config command line"
mkdir -p "$work/deb-pkg-config"
export PKG_CONFIG_PATH="$root/usr/lib/pkgconfig"
for example in checkin checkout; do
  (cd "$work/deb-pkg-config" && cp "$source/examples/$example.cpp" myapp.cpp &&
    step "build $example with the README's command" eval "$readme_line -o $example")
done

# Every program checks two files in and out again.
mkdir -p "$work/store"
"$build/tools/plx-server/plx-server" --root "$work/store" --port 0 >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 200); do
  grep -q '^listening on ' "$work/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || fail "plx-server did not start: $(cat "$work/server.log")"
  sleep 0.05
done
base=$(sed -n 's/^listening on //p' "$work/server.out")
[ -n "$base" ] || fail "plx-server did not say where it listens"
mkdir -p "$work/in"
seq 1 20000 >"$work/in/notes.txt"
head -c 300000 /dev/urandom >"$work/in/part.bin"
for variant in static-cmake static-pkg-config deb-cmake deb-pkg-config; do
  bin=$work/$variant out=$work/out-$variant
  mkdir -p "$out"
  step "$variant: checkin" "$bin/checkin" "${base}checkin" "ticket-$variant" "$work/in/notes.txt" "$work/in/part.bin"
  (cd "$out" && step "$variant: checkout" "$bin/checkout" "${base}checkout" "ticket-$variant" notes.txt part.bin)
  for f in notes.txt part.bin; do cmp -s "$work/in/$f" "$out/$f" || fail "$variant: $f came back different"; done
done
echo "package test: static build and .deb packages installed, examples built with CMake and pkg-config, all ran"
