#!/usr/bin/env bash
# The library as a consumer sees it: installs the build tree into a temporary prefix, checks the
# installed shape (versioned SONAME, relative RUNPATH of the tools, versions), builds examples/
# once through the CMake package and once through pkg-config, and runs both programs against
# the build tree's plx-server: a check-in, a check-out that returns the same bytes, and a failing
# check-out whose messages reach stderr; the monitor example's cancel; the asynchronous client
# and the modern layer (session) delivering, and cancelled while the server holds the answer.
#   consumer_test.sh BUILD_DIR SOURCE_DIR CXX VERSION
set -euo pipefail
build=$1 source=$2 cxx=$3 version=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/plx-consumer.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "consumer test: FAILED: $*" >&2; exit 1; }
step() { # name command...: runs the command with its output in a log, shown when it fails
  local name=$1; shift
  "$@" >"$work/step.log" 2>&1 || { tail -n 40 "$work/step.log" >&2; fail "$name"; }
}

prefix=$work/prefix
step "cmake --install" cmake --install "$build" --prefix "$prefix"

major=${version%%.*}
lib=$(find "$prefix" -name "libtynplxclient.so.$version" | head -n 1)
[ -n "$lib" ] || fail "libtynplxclient.so.$version is not installed"
readelf -d "$lib" | grep -q "SONAME.*\[libtynplxclient\.so\.$major\]" || fail "SONAME is not libtynplxclient.so.$major"
[ -f "$prefix/include/TYNPLXClient/TYNPLXClient.h" ] || fail "headers are not under include/TYNPLXClient/"
for tool in plx; do  # plx-server is installed only with PLX_INSTALL_SERVER: the build tree's runs below
  runpath=$(readelf -d "$prefix/bin/$tool" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
  case "$runpath" in
    '$ORIGIN/'*) ;;
    *) fail "$tool has RUNPATH '$runpath', expected one relative to \$ORIGIN" ;;
  esac
  [ "$("$prefix/bin/$tool" --version)" = "$tool $version" ] || fail "$tool --version does not say '$tool $version'"
done

# Every installed header compiles on its own (in parallel: this is the slow part).
mkdir -p "$work/headers"
for header in "$prefix"/include/TYNPLXClient/*.h; do
  echo "#include <TYNPLXClient/$(basename "$header")>" >"$work/headers/$(basename "$header" .h).cpp"
done
if ! printf '%s\0' "$work"/headers/*.cpp |
  xargs -0 -P 8 -I{} sh -c '"$1" -std=c++20 -fsyntax-only -I"$2" "$3" 2>"$3.log" || { echo "$3"; cat "$3.log"; exit 1; }' \
    sh "$cxx" "$prefix/include" {} >"$work/headers.log" 2>&1; then
  cat "$work/headers.log" >&2
  fail "an installed header does not compile on its own"
fi

# Through the CMake package.
step "configure examples with find_package" cmake -S "$source/examples" -B "$work/by-cmake" -G Ninja \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix"
step "build examples with find_package" cmake --build "$work/by-cmake"

# Through pkg-config.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
[ "$(pkg-config --modversion tynplxclient)" = "$version" ] || fail "pkg-config --modversion is not $version"
libdir=$(pkg-config --variable=libdir tynplxclient)
mkdir -p "$work/by-pkg-config"
for example in checkin checkout monitor async_checkout session; do
  # shellcheck disable=SC2046 # the flags are words
  step "build $example with pkg-config" "$cxx" -std=c++20 "$source/examples/$example.cpp" \
    -o "$work/by-pkg-config/$example" $(pkg-config --cflags --libs tynplxclient) -Wl,-rpath,"$libdir"
done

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
for variant in by-cmake by-pkg-config; do
  bin=$work/$variant
  out=$work/out-$variant
  mkdir -p "$out"
  step "$variant: checkin" "$bin/checkin" "${base}checkin" "ticket-$variant" "$work/in/notes.txt" "$work/in/part.bin"
  (cd "$out" && step "$variant: checkout" "$bin/checkout" "${base}checkout" "ticket-$variant" notes.txt part.bin)
  for f in notes.txt part.bin; do cmp -s "$work/in/$f" "$out/$f" || fail "$variant: $f came back different"; done

  # A ticket the server does not know: exit 1, the error book's lines and the result on stderr.
  if (cd "$out" && "$bin/checkout" "${base}checkout" "no-such-ticket" missing.txt) >"$work/fail.out" 2>"$work/fail.err"; then
    fail "$variant: checkout of an unknown ticket succeeded"
  fi
  grep -q ' : Return Code ' "$work/fail.err" || fail "$variant: no error-book message on stderr: $(cat "$work/fail.err")"
  grep -q '^check-out failed: 0x8' "$work/fail.err" || fail "$variant: no result code on stderr: $(cat "$work/fail.err")"

  # The classic monitor stops the check-in after 100000 bytes: exit 3.
  status=0
  "$bin/monitor" "${base}checkin" "ticket-$variant-m" 100000 "$work/in/part.bin" >"$work/monitor.out" 2>"$work/monitor.err" || status=$?
  [ "$status" = 3 ] || fail "$variant: monitor exited $status, not 3 (cancelled): $(tail -n 5 "$work/monitor.err")"

  # The classic asynchronous client, then the modern layer: round trip and asynchronous check-out.
  mkdir -p "$out/async" "$out/session"
  (cd "$out/async" && step "$variant: async_checkout" "$bin/async_checkout" "${base}checkout" "ticket-$variant" 0 notes.txt part.bin)
  for f in notes.txt part.bin; do cmp -s "$work/in/$f" "$out/async/$f" || fail "$variant: async $f came back different"; done
  step "$variant: session" "$bin/session" "$base" "ticket-$variant-s" "$out/session" 30000 "$work/in/notes.txt" "$work/in/part.bin"
  grep -q '^asynchronous check-out: 2 file(s)$' "$work/step.log" || fail "$variant: session: $(tail -n 3 "$work/step.log")"
  for f in notes.txt part.bin; do
    cmp -s "$work/in/$f" "$out/session/$f" || fail "$variant: session $f came back different"
    cmp -s "$work/in/$f" "$out/session/async/$f" || fail "$variant: session async $f came back different"
  done

  # Both cancelled while the server sits on every check-out for 8 seconds.
  curl -sf -o /dev/null --noproxy '*' -d 'fault=delay&target=checkout&ms=8000&count=0' "${base}__control__" ||
    fail "could not arm the server's delay"
  mkdir -p "$out/cancel"
  status=0
  (cd "$out/cancel" && "$bin/async_checkout" "${base}checkout" "ticket-$variant" 1 notes.txt) >"$work/cancel.out" 2>"$work/cancel.err" || status=$?
  [ "$status" = 3 ] || fail "$variant: async_checkout exited $status, not 3 (cancelled): $(tail -n 5 "$work/cancel.err")"
  [ ! -e "$out/cancel/notes.txt" ] || fail "$variant: a cancelled check-out left its target"
  step "$variant: session cancelled" "$bin/session" "$base" "ticket-$variant-s" "$out/cancel" 200
  grep -q '^asynchronous check-out: cancelled$' "$work/step.log" || fail "$variant: session: $(tail -n 3 "$work/step.log")"
  curl -sf -o /dev/null --noproxy '*' -d 'reset=1' "${base}__control__" || fail "could not reset the server"
done
echo "consumer test: installed, built through find_package and pkg-config, all ran"
