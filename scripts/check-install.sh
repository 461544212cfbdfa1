#!/usr/bin/env bash
# Checks the library as its users get it: builds it without sanitizers,
# installs it into a temporary prefix and checks what the tree holds (the
# shared library with its SONAME, the public headers and no other source
# file, each header compiling on its own, the host, the CMake and pkg-config
# files); builds examples/ against that tree with find_package alone and
# with pkg-config, and runs both on a generated pair; then makes the Debian
# packages, checks their dependencies and that together they hold the same
# tree, and builds the example against them unpacked.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_INSTALL_BUILD:-$here/build/install}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "install check: $*" >&2
  exit 1
}

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# The files the tree must hold, and nothing else.
libdir="$(cd "$prefix" && dirname "$(find . -name 'libcorvane.so' | sed 's|^\./||')")"
version="$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
  "$prefix/$libdir/cmake/corvane/corvaneConfigVersion.cmake")"
{
  echo "bin/corvane-merge"
  (cd "$here" && find include/corvane -type f -name '*.h')
  for f in libcorvane.so libcorvane.so.0 "libcorvane.so.$version" pkgconfig/corvane.pc \
           cmake/corvane/corvaneConfig.cmake cmake/corvane/corvaneConfigVersion.cmake \
           cmake/corvane/corvaneTargets.cmake cmake/corvane/corvaneTargets-relwithdebinfo.cmake; do
    echo "$libdir/$f"
  done
} | sort >"$tmp/expected"
(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$tmp/installed"
diff -u "$tmp/expected" "$tmp/installed" >&2 || fail "the install tree holds other files than it should"

readelf -d "$prefix/$libdir/libcorvane.so.0" | grep -q 'SONAME.*\[libcorvane\.so\.0\]' ||
  fail "libcorvane.so has no SONAME libcorvane.so.0"

# Each public header compiles alone with the flags pkg-config gives: none
# reaches for a header that was not installed.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
cflags="$(pkg-config --cflags corvane)"
for header in "$prefix"/include/corvane/*.h; do
  echo "#include <corvane/$(basename "$header")>" |
    c++ -std=c++17 -fsyntax-only -Wall -Wextra $cflags -x c++ - ||
    fail "$(basename "$header") does not compile on its own from the install tree"
done

generator="$(find "$build" -type f -name whatsapp-gen -perm -u+x | head -n 1)"
[ -n "$generator" ] || fail "no whatsapp-gen in $build"

# Merges a fresh generated pair with the example program given and checks
# that it said so and that the destination gained the source's messages.
run_example() {
  local program="$1" pair="$tmp/pair-$2"
  mkdir -p "$pair"
  "$generator" --small --dst "$pair/dst.sqlite" --src "$pair/src.sqlite" >/dev/null
  local before
  before="$(sqlite3 "$pair/dst.sqlite" 'select count(*) from ZWAMESSAGE')"
  "$program" "$pair/dst.sqlite" "$pair/src.sqlite" >"$pair/out" 2>"$pair/err" ||
    fail "$2: $(cat "$pair/out" "$pair/err")"
  grep -q '^merged: ' "$pair/out" || fail "$2 said: $(cat "$pair/out")"
  local after source
  after="$(sqlite3 "$pair/dst.sqlite" 'select count(*) from ZWAMESSAGE')"
  source="$(sqlite3 "$pair/src.sqlite" 'select count(*) from ZWAMESSAGE')"
  [ "$after" -gt "$before" ] && [ "$after" -ge "$source" ] ||
    fail "$2: the destination holds $after messages after the merge ($before before, source $source)"
  echo "$pair"
}

# The example with find_package alone: no path but the prefix.
cmake -S "$here/examples" -B "$tmp/example" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/example" >/dev/null
pair="$(run_example "$tmp/example/merge-example" find-package)"

# The installed host finds its library and merges the same pair again.
"$prefix/bin/corvane-merge" whatsapp "$pair/dst.sqlite" "$pair/src.sqlite" >"$pair/host" 2>/dev/null ||
  fail "installed corvane-merge: $(cat "$pair/host")"

# The example with pkg-config.
c++ -std=c++17 -Wall -Wextra "$here/examples/merge_example.cpp" -o "$tmp/merge-example-pc" \
  $(pkg-config --cflags --libs corvane) -Wl,-rpath,"$prefix/$libdir"
run_example "$tmp/merge-example-pc" pkg-config >/dev/null

# The Debian packages: the same tree, runtime dependencies by Debian's names.
(cd "$build" && cpack -G DEB -B "$tmp/debs" >"$tmp/cpack.log" 2>&1) || fail "cpack: $(cat "$tmp/cpack.log")"
for deb in libcorvane0 libcorvane-dev corvane-merge; do
  files=("$tmp/debs/${deb}_$version"_*.deb)
  [ -f "${files[0]}" ] || fail "cpack made no $deb package"
  dpkg-deb -x "${files[0]}" "$tmp/unpacked"
done
depends="$(dpkg-deb -f "$tmp/debs/libcorvane0_"*.deb Depends)"
for needed in libsqlite3-0 libssl3 liblog4cpp5v5 libstdc++6; do
  [[ ", $depends" == *", $needed "* ]] || fail "libcorvane0 does not depend on $needed: $depends"
done
(cd "$tmp/unpacked/usr" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$tmp/packaged"
diff -u "$tmp/installed" "$tmp/packaged" >&2 || fail "the packages do not hold the install tree"
cmake -S "$here/examples" -B "$tmp/example-deb" -DCMAKE_PREFIX_PATH="$tmp/unpacked/usr" >/dev/null
cmake --build "$tmp/example-deb" >/dev/null
run_example "$tmp/example-deb/merge-example" debian-packages >/dev/null

echo "install check: the install tree holds the library (SONAME libcorvane.so.0), only the" \
  "public headers and the package files; the example built from it with find_package and" \
  "with pkg-config, and from the Debian packages, merged generated pairs"
