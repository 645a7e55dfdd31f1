#!/usr/bin/env bash
# Installs the built program into a temporary prefix and makes its Debian package, then
# checks what they hold: bin/vni and the manual page, the package's fields, Depends that
# name the ncurses library, and one version in the program, the package and the page.
#   tests/install/check_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check_install.sh BUILD_DIR}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "check_install: $*" >&2
  exit 1
}

# cmake --install: GNU install directories under the prefix.
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || {
  cat "$tmp/install.log" >&2
  fail "cmake --install failed"
}
for f in bin/vni share/man/man1/vni.1; do
  [ -f "$prefix/$f" ] || fail "cmake --install put no $f under the prefix"
done
[ -x "$prefix/bin/vni" ] || fail "bin/vni is not executable"
version=$("$prefix/bin/vni" --version)
[[ $version =~ ^vni\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "vni --version says '$version'"
version=${version#vni }
grep -q "^\.TH VNI 1 [^ ]* \"vni $version\"" "$prefix/share/man/man1/vni.1" ||
  fail "the manual page is not that of vni $version"
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$prefix/share/man/man1/vni.1" 2>&1)
  [ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
fi

# cpack -G DEB: the package of the same, in a directory of its own.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/package" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log" >&2
  fail "cpack -G DEB failed"
}
debs=("$tmp"/package/vni_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no vni_*.deb"
deb=${debs[0]}
dpkg-deb -c "$deb" >"$tmp/contents"
for f in ./usr/bin/vni ./usr/share/man/man1/vni.1; do
  grep -Eq " $f(\.gz)?\$" "$tmp/contents" || fail "the package holds no $f: $(cat "$tmp/contents")"
done
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vni ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ -n "$(field Maintainer)" ] || fail "the package has no Maintainer"
[ -n "$(field Description)" ] || fail "the package has no Description"
depends=$(field Depends)
[[ $depends == *libncurses* ]] || fail "Depends does not name the ncurses library: '$depends'"
echo "installed and packaged: $(basename "$deb") ($(field Architecture)), Depends: $depends"
