#!/usr/bin/env bash
# What the shared library exports, checked against what a consumer can see: every exported
# symbol belongs to a class, namespace or function that an installed header declares; no symbol
# of the standard library (template instances included) is exported; and every symbol that the
# library's objects mark for export (default visibility, outside the standard library) is exported,
# so that the version script drops nothing the headers promise.
#   exports_test.sh BUILD_DIR SOURCE_DIR LIBRARY
set -euo pipefail
build=$1 source=$2 lib=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/plx-exports.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "exports test: FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" --component Development >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install --component Development"; }
headers=$work/prefix/include/TYNPLXClient
ls "$headers"/*.h >/dev/null 2>&1 || fail "no headers installed under include/TYNPLXClient"

# (AddressSanitizer's __odr_asan.* indicators of exported globals belong to the sanitizer.)
"$source/scripts/exports" --names "$lib" | grep -v $'\t__odr_asan\.' >"$work/exported" || true
[ -s "$work/exported" ] || fail "$lib exports nothing"

# Nothing of the standard library.
if grep -E $'^(std|__gnu_cxx|__cxxabiv1)\t|\toperator (new|delete)' "$work/exported" >"$work/std"; then
  head -n 20 "$work/std" >&2
  fail "$(wc -l <"$work/std") standard-library symbols exported"
fi

# Every owner is named in an installed header (free functions by their own name).
cat "$headers"/*.h >"$work/all-headers"
cut -f1,2 "$work/exported" | awk -F'\t' '{ if ($1 == "(global)") { n = $2; sub(/\(.*/, "", n); print n } else print $1 }' |
  sort -u >"$work/owners"
missing=()
while read -r owner; do
  grep -qw -- "$owner" "$work/all-headers" || missing+=("$owner")
done <"$work/owners"
[ ${#missing[@]} -eq 0 ] || fail "exported, but declared in no installed header: ${missing[*]}"

# Every symbol the objects give default visibility reaches the dynamic symbols, except the
# standard library's and AddressSanitizer's own markers (__odr_asan.*).
# Only the objects of sources that still exist: a build folder kept across a rename keeps the old
# object (<dir>/CMakeFiles/<target>.dir/<path>.o is the object of the source <dir>/<path>).
find "$build/TYNPLXClient.m/CMakeFiles" "$build/platform/CMakeFiles" -name '*.o' | while read -r object; do
  relative=${object#"$build"/}
  sourceFile=$(printf '%s' "$relative" | sed -E 's|CMakeFiles/[^/]+\.dir/||; s|\.o$||')
  if [ -f "$source/$sourceFile" ]; then printf '%s\0' "$object"; fi
done | xargs -0 readelf -sW 2>/dev/null |
  awk '($4 == "FUNC" || $4 == "OBJECT") && ($5 == "GLOBAL" || $5 == "WEAK" || $5 == "UNIQUE") && $6 == "DEFAULT" && $7 != "UND" && $8 !~ /^__odr_asan/ { print $8 }' |
  sort -u >"$work/marked"
nm -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' | sort -u >"$work/dynamic"
comm -23 "$work/marked" "$work/dynamic" | "$source/scripts/exports" --names - |
  awk -F'\t' '$1 != "std" && $1 != "__gnu_cxx" && $2 !~ /^operator (new|delete)/ { print $2 }' >"$work/dropped"
if [ -s "$work/dropped" ]; then
  head -n 20 "$work/dropped" >&2
  fail "$(wc -l <"$work/dropped") symbols marked for export are not exported (a prefix missing from the version script?)"
fi
echo "exports test: $(wc -l <"$work/exported") symbols, $(wc -l <"$work/owners") owners, all declared in the installed headers"
