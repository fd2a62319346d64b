#!/usr/bin/env bash
# The Windows release archive: written by scripts/package-windows.sh from this tree, it holds the
# executable, the examples, the text for Windows users (Windows line ends) and non-empty licence
# texts, nothing else; and the executable as unpacked from it runs under Wine and reads the
# examples beside it.
set -uo pipefail

src=${QM_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
export QM_BUILD_DIR=${QM_BUILD_DIR:-$src/build-windows}
wine=$src/scripts/wine.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

version=$(sed -n 's/^project(quellmark-core VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
name=quellmark-core-$version-windows-x64
"$src/scripts/package-windows.sh" "$work/dist" >"$work/log" 2>&1 || {
    cat "$work/log"
    echo "FAIL: package-windows.sh"
    exit 1
}
zip=$work/dist/$name.zip
[ -f "$zip" ] || { echo "FAIL: no $zip"; exit 1; }

want="$name/
$name/README.txt
$name/examples/
$name/examples/full.conf
$name/examples/split.conf
$name/licenses/
$name/licenses/gcc-runtime.txt
$name/licenses/libb2.txt
$name/licenses/libsodium.txt
$name/licenses/mingw-w64-runtime.txt
$name/quellmark-core.exe"
got=$(zipinfo -1 "$zip")
[ "$got" = "$want" ] || fail "archive contents:"$'\n'"$got"

(cd "$work" && unzip -q "$zip")
dir=$work/$name
lines=$(grep -c '' "$dir/README.txt")
[ "$lines" -gt 10 ] && [ "$(grep -c $'\r$' "$dir/README.txt")" = "$lines" ] ||
    fail "README.txt: not every line ends in CR LF"
for l in gcc-runtime libb2 libsodium mingw-w64-runtime; do
    [ -s "$dir/licenses/$l.txt" ] || fail "licenses/$l.txt is empty"
done
grep -q "ISC" "$dir/licenses/libsodium.txt" || fail "libsodium's licence text"
grep -q "GCC RUNTIME LIBRARY EXCEPTION" "$dir/licenses/gcc-runtime.txt" ||
    fail "the GCC runtime's licence text"

# The unpacked executable runs and reads the examples relative to its own directory: split mode
# gets as far as the diversion driver, which is not there.
out=$(cd "$work" && timeout 120 "$wine" "$dir/quellmark-core.exe" run -config 'examples\split.conf' 2>"$work/err")
status=$?
[ "$status" = 1 ] || fail "split example: status $status, want 1"
[[ $out == *"config loaded: endpoint=127.0.0.1:51820 mode=allowlist"* ]] ||
    fail "split example: stdout: $out"
grep -q '^\[FATAL\] split tunnel: ' "$work/err" || fail "split example: stderr: $(cat "$work/err")"

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "package test passed"
