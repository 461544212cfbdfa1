#!/usr/bin/env bash
# Checks the library as its users get it: builds it without sanitizers,
# installs it into a temporary prefix and checks what the tree holds (the
# shared library with its SONAME in the multiarch folder, exporting only
# names its headers declare, the public headers and no other source file,
# each header compiling on its own, the host and its manual page, the CMake
# and pkg-config files, each package's copyright and changelog) and that
# every file carrying the version carries the project's; builds examples/
# against that tree with find_package alone and with pkg-config, and runs
# both on a generated pair; then makes the Debian packages, checks their
# dependencies, that together they hold the same tree and that lintian finds
# nothing to report (no error, no warning), and builds the example against
# them unpacked. As a host's compiler meets them, the headers compile together
# as C++11 to 20 under -Wpedantic -Werror (and with clang++), two units
# including them link, a host in libstdc++'s debug mode is refused, and the
# example built with hidden visibility merges.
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
# The packages' libraries belong in the multiarch folder, as Debian's own.
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
[ "$libdir" = "lib/$multiarch" ] || fail "the library is in $libdir, not lib/$multiarch"
{
  echo "bin/corvane-merge"
  echo "share/man/man1/corvane-merge.1.gz"
  for package in libcorvane0 libcorvane-dev corvane-merge; do
    echo "share/doc/$package/copyright"
    echo "share/doc/$package/changelog.gz"
  done
  echo "include/corvane/version.h"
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
# The library exports its interface and nothing else: each part of every
# exported name (class, member, function, variable) is a name the installed
# headers declare. The standard library's template code it instantiates, its
# internal types, SQLite and log4cpp stay out.
nm -DC --defined-only "$prefix/$libdir/libcorvane.so.0" | cut -d' ' -f3- |
  sed -E 's/^(typeinfo name|typeinfo|vtable) for //; s/\(.*$//; s/\[abi:cxx11\]//g' >"$tmp/exported"
[ -s "$tmp/exported" ] || fail "libcorvane.so exports nothing"
while IFS= read -r symbol; do
  IFS=$'\n' read -r -d '' -a parts < <(sed 's/::/\n/g; s/~//g' <<<"$symbol") || true
  for part in "${parts[@]}"; do
    [[ "$part" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] && grep -qw -- "$part" "$prefix"/include/corvane/*.h ||
      fail "libcorvane.so exports $symbol, which no installed header declares"
  done
done <"$tmp/exported"
# Under /usr the host finds the library in the loader's own path: no search
# path of its own, which Debian refuses in a package.
! readelf -d "$prefix/bin/corvane-merge" | grep -qE 'RPATH|RUNPATH' ||
  fail "corvane-merge built for /usr carries a library search path"

# One version everywhere: the project's, in the header, the CMake package,
# corvane.pc, the library's own answer and the man page.
project_version="$(sed -n 's/^project(corvane VERSION \([0-9.]*\) .*/\1/p' "$here/CMakeLists.txt")"
[ "$version" = "$project_version" ] ||
  fail "the CMake package says version $version, the project $project_version"
grep -q "^#define CORVANE_VERSION_STRING \"$project_version\"$" "$prefix/include/corvane/version.h" ||
  fail "corvane/version.h does not carry version $project_version"
grep -qx "Version: $project_version" "$prefix/$libdir/pkgconfig/corvane.pc" ||
  fail "corvane.pc does not carry version $project_version"
LD_LIBRARY_PATH="$prefix/$libdir" "$prefix/bin/corvane-merge" --version |
  grep -qx "corvane-merge $project_version (library $project_version)" ||
  fail "corvane-merge --version does not say $project_version"
zcat "$prefix/share/man/man1/corvane-merge.1.gz" | grep -q "\"corvane $project_version\"" ||
  fail "the manual page does not carry version $project_version"

# Each public header compiles alone with the flags pkg-config gives: none
# reaches for a header that was not installed.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
cflags="$(pkg-config --cflags corvane)"
for header in "$prefix"/include/corvane/*.h; do
  echo "#include <corvane/$(basename "$header")>" |
    c++ -std=c++17 -fsyntax-only -Wall -Wextra $cflags -x c++ - ||
    fail "$(basename "$header") does not compile on its own from the install tree"
done

# A host's own compiler settings. All the headers together compile as C++11,
# 14, 17 and 20 with -Wpedantic -Werror (with clang++ too where it is
# installed); two translation units that both include them link into one
# program (nothing defined twice). A host built with libstdc++'s debug mode,
# whose containers have another layout than the library's, is refused when
# it compiles instead of misreading them when it runs.
for header in "$prefix"/include/corvane/*.h; do
  echo "#include <corvane/$(basename "$header")>"
done >"$tmp/all-headers.h"
compilers=(g++)
command -v clang++ >/dev/null && compilers+=(clang++)
for compiler in "${compilers[@]}"; do
  for standard in 11 14 17 20; do
    "$compiler" -std=c++$standard -fsyntax-only -Wall -Wextra -Wpedantic -Werror $cflags \
      -include "$tmp/all-headers.h" -x c++ /dev/null ||
      fail "the headers do not compile as C++$standard with $compiler -Wpedantic -Werror"
  done
done
printf '#include "all-headers.h"\nint other() { return corvane_version()[0]; }\n' >"$tmp/unit-a.cpp"
printf '#include "all-headers.h"\nint other();\nint main() { return other() == 0; }\n' >"$tmp/unit-b.cpp"
c++ -std=c++17 -Wall -Wextra "$tmp/unit-a.cpp" "$tmp/unit-b.cpp" -o "$tmp/two-units" \
  $(pkg-config --cflags --libs corvane) -Wl,-rpath,"$prefix/$libdir" ||
  fail "two translation units including every header do not link into one program"
"$tmp/two-units" || fail "the program of two translation units does not run"
! echo '#include <corvane/Corvane.h>' | c++ -std=c++17 -D_GLIBCXX_DEBUG -fsyntax-only $cflags -x c++ - \
  2>"$tmp/debug-mode.log" || fail "a host built with _GLIBCXX_DEBUG compiles, and would misread the containers"
grep -q "_GLIBCXX_ASSERTIONS" "$tmp/debug-mode.log" ||
  fail "a host built with _GLIBCXX_DEBUG is refused without saying why: $(cat "$tmp/debug-mode.log")"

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

# The installed host merges the same pair again (with the library of the
# tree, which /usr would hold).
LD_LIBRARY_PATH="$prefix/$libdir" "$prefix/bin/corvane-merge" whatsapp "$pair/dst.sqlite" \
  "$pair/src.sqlite" >"$pair/host" 2>&1 || fail "installed corvane-merge: $(cat "$pair/host")"

# The example with pkg-config.
c++ -std=c++17 -Wall -Wextra "$here/examples/merge_example.cpp" -o "$tmp/merge-example-pc" \
  $(pkg-config --cflags --libs corvane) -Wl,-rpath,"$prefix/$libdir"
run_example "$tmp/merge-example-pc" pkg-config >/dev/null

# The example built with hidden visibility and libstdc++'s assertions, as
# hosts often are, still links and merges.
c++ -std=c++17 -Wall -Wextra -fvisibility=hidden -fvisibility-inlines-hidden -D_GLIBCXX_ASSERTIONS \
  "$here/examples/merge_example.cpp" -o "$tmp/merge-example-hidden" \
  $(pkg-config --cflags --libs corvane) -Wl,-rpath,"$prefix/$libdir"
run_example "$tmp/merge-example-hidden" hidden-visibility >/dev/null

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
# Debian's review of the packages: nothing to report, neither error nor warning.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh installs it)"
lintian --tag-display-limit 0 --fail-on error,warning "$tmp/debs/"*.deb >"$tmp/lintian.log" 2>&1 ||
  fail "lintian reports on the packages:
$(grep -v 'running with root privileges' "$tmp/lintian.log")"
! grep -qE '^[EW]: ' "$tmp/lintian.log" || fail "lintian reports on the packages: $(cat "$tmp/lintian.log")"
cmake -S "$here/examples" -B "$tmp/example-deb" -DCMAKE_PREFIX_PATH="$tmp/unpacked/usr" >/dev/null
cmake --build "$tmp/example-deb" >/dev/null
run_example "$tmp/example-deb/merge-example" debian-packages >/dev/null

echo "install check: the install tree holds the library (SONAME libcorvane.so.0, in" \
  "lib/$multiarch), only the public headers, the host with its manual page and the package" \
  "files, all of version $project_version; the example built from it with find_package and" \
  "with pkg-config, and from the Debian packages, merged generated pairs; lintian finds" \
  "nothing to report on the packages"
