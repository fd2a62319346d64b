#!/usr/bin/env bash
# Writes the Windows release archive dist/quellmark-core-<version>-windows-x64.zip (the version is
# the project's, from CMakeLists.txt): the executable, the example configurations, the text for
# Windows users and the licence texts of the libraries linked into the executable.
#   scripts/package-windows.sh [output directory]
# Builds build-windows/ first (scripts/build-windows.sh) when it does not exist yet.
set -euo pipefail
out=$(realpath -m "${1:-$(dirname "$0")/../dist}")
cd "$(dirname "$0")/.."
mingw=x86_64-w64-mingw32

version=$(sed -n 's/^project(quellmark-core VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "package-windows: no project version in CMakeLists.txt" >&2
  exit 1
fi
if [ -f build-windows/build.ninja ]; then
  ninja -C build-windows quellmark-core >/dev/null
else
  scripts/build-windows.sh
fi
exe=build-windows/quellmark-core.exe

# The executable must import nothing but Windows system libraries: the runtime is linked in and
# the driver libraries are loaded at run time.
system_dlls='^(kernel32|msvcrt|advapi32|ws2_32|iphlpapi|user32|shell32|ntdll|bcrypt|ole32|shlwapi|api-ms-win-.*)\.dll$'
imports=$($mingw-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
bad=$(echo "$imports" | tr 'A-Z' 'a-z' | grep -Ev "$system_dlls" || true)
if [ -n "$bad" ]; then
  echo "package-windows: $exe imports libraries that are not part of Windows:" $bad >&2
  exit 1
fi

name=quellmark-core-$version-windows-x64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dir=$stage/$name
mkdir -p "$dir/examples" "$dir/licenses"
$mingw-strip -o "$dir/quellmark-core.exe" "$exe"
cp examples/*.conf "$dir/examples/"
# Texts for Windows users get Windows line ends.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
crlf packaging/windows/README.txt "$dir/README.txt"
# Debian's copyright files of the exact sources built in: each holds the full licence texts.
crlf /usr/share/doc/libsodium-dev/copyright "$dir/licenses/libsodium.txt"
crlf /usr/share/doc/libb2-dev/copyright "$dir/licenses/libb2.txt"
crlf /usr/share/doc/gcc-mingw-w64-base/copyright "$dir/licenses/gcc-runtime.txt"
crlf /usr/share/doc/mingw-w64-x86-64-dev/copyright "$dir/licenses/mingw-w64-runtime.txt"

# Same inputs, same archive: fixed times and order, no extra attributes.
find "$dir" -exec touch -h -d "@$(git log -1 --format=%ct 2>/dev/null || echo 0)" {} +
mkdir -p "$out"
zip_path=$out/$name.zip
rm -f "$zip_path"
(cd "$stage" && find "$name" | LC_ALL=C sort | zip -X -q "$zip_path" -@)
echo "$zip_path"
echo "imports:" $imports
