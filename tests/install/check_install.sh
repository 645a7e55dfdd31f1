#!/usr/bin/env bash
# Installs the built program into a temporary prefix and makes its Debian package, then
# checks what they hold: bin/vni stripped, the manual page and the changelog compressed as Debian
# wants them, the copyright notice, the package's fields, files owned by root with the
# usual modes, Depends that name the ncurses and xz libraries, one version in the program, the
# package, the page and the changelog, and, when lintian is installed, that lintian finds
# no error and no warning in the package.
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
for f in bin/vni share/man/man1/vni.1.gz share/doc/vni/changelog.gz share/doc/vni/copyright; do
  [ -f "$prefix/$f" ] || fail "cmake --install put no $f under the prefix"
done
[ -x "$prefix/bin/vni" ] || fail "bin/vni is not executable"
# Installed as the package installs it: stripped of its symbols, its debug information and
# the compilers' names, whatever the build kept.
stripped() {
  local sections
  sections=$(readelf -SW "$1") || fail "readelf cannot read $2"
  if grep -Eq " \.(debug_[a-z_]+|zdebug_[a-z_]+|symtab|comment) " <<<"$sections"; then
    fail "$2 is not stripped: $(grep -Eo "\.(z?debug_[a-z_]+|symtab|comment)" <<<"$sections" |
      tr '\n' ' ')"
  fi
}
if command -v readelf >/dev/null; then
  stripped "$prefix/bin/vni" "the program that cmake --install put in bin"
fi
version=$("$prefix/bin/vni" --version)
[[ $version =~ ^vni\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "vni --version says '$version'"
version=${version#vni }

# gzip -9 -n: the header holds no file name and no time stamp (so the same text always
# gives the same bytes), and says maximum compression.
for f in share/man/man1/vni.1.gz share/doc/vni/changelog.gz; do
  gzip -t "$prefix/$f" || fail "$f is not gzip data"
  header=$(od -An -tx1 -N10 "$prefix/$f" | tr -d ' \n')
  [[ $header == 1f8b08[0-9a-f][0-9a-f]00000000* ]] || fail "$f records a time stamp: $header"
  flags=$((16#${header:6:2}))
  if ((flags & 8)); then fail "$f records a file name"; fi
  [ "${header:16:2}" = 02 ] || fail "$f is not compressed with -9: $header"
done
gzip -dc "$prefix/share/man/man1/vni.1.gz" >"$tmp/vni.1"
grep -q "^\.TH VNI 1 [^ ]* \"vni $version\"" "$tmp/vni.1" ||
  fail "the manual page is not that of vni $version"
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$tmp/vni.1" 2>&1)
  [ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
fi
top=$(gzip -dc "$prefix/share/doc/vni/changelog.gz" | head -n 1)
[[ $top == "vni ($version) "* ]] || fail "the changelog's latest entry is not $version: $top"
grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  "$prefix/share/doc/vni/copyright" || fail "the copyright file is not machine-readable"

# cpack -G DEB: the package of the same, in a directory of its own.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/package" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log" >&2
  fail "cpack -G DEB failed"
}
debs=("$tmp"/package/vni_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no vni_*.deb"
deb=${debs[0]}
dpkg-deb -c "$deb" >"$tmp/contents"
for f in ./usr/bin/vni ./usr/share/man/man1/vni.1.gz ./usr/share/doc/vni/changelog.gz \
  ./usr/share/doc/vni/copyright; do
  grep -q " $f\$" "$tmp/contents" || fail "the package holds no $f: $(cat "$tmp/contents")"
done
# Owned by root; directories 0755, the program 0755, every other file 0644.
while read -r mode owner _ _ _ path; do
  case $path in
    */) want=drwxr-xr-x ;;
    ./usr/bin/vni) want=-rwxr-xr-x ;;
    *) want=-rw-r--r-- ;;
  esac
  [ "$owner" = root/root ] || fail "$path belongs to $owner"
  [ "$mode" = "$want" ] || fail "$path has the mode $mode, not $want"
done <"$tmp/contents"
# An optimised build with hardening on (the default) is hardened as Debian's packages are:
# a position-independent executable, full RELRO with immediate binding, the stack
# protector and fortified libc calls.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
hardened=yes
case $(cached CMAKE_BUILD_TYPE) in
  "" | Release | RelWithDebInfo | MinSizeRel) ;;
  *) hardened=no ;;
esac
if [ "$(cached VNI_HARDENING)" != ON ] || [ -n "$(cached VNI_SANITIZE)" ] ||
  [ "$(cached VNI_FUZZ)" = ON ]; then
  hardened=no
fi
if [ $hardened = yes ] && command -v readelf >/dev/null; then
  dpkg-deb -x "$deb" "$tmp/unpacked"
  program=$tmp/unpacked/usr/bin/vni
  readelf -hW "$program" | grep -Eq "Type: +DYN" || fail "the program is not position-independent"
  readelf -lW "$program" | grep -q GNU_RELRO || fail "the program has no RELRO segment"
  readelf -dW "$program" | grep -Eq "\((FLAGS|FLAGS_1)\).*\b(BIND_NOW|NOW)\b" ||
    fail "the program is not linked with -z now"
  symbols=$(readelf --dyn-syms -W "$program")
  grep -q " __stack_chk_fail" <<<"$symbols" || fail "the program has no stack protector"
  grep -Eq " __[a-z]+_chk\b" <<<"$symbols" || fail "the program calls no fortified libc function"
fi
if command -v readelf >/dev/null; then
  [ -d "$tmp/unpacked" ] || dpkg-deb -x "$deb" "$tmp/unpacked"
  stripped "$tmp/unpacked/usr/bin/vni" "the package's /usr/bin/vni"
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vni ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ -n "$(field Maintainer)" ] || fail "the package has no Maintainer"
[ -n "$(field Description)" ] || fail "the package has no Description"
depends=$(field Depends)
[[ $depends == *libncurses* ]] || fail "Depends does not name the ncurses library: '$depends'"
[[ $depends == *liblzma* ]] || fail "Depends does not name the xz library (liblzma): '$depends'"
echo "installed and packaged: $(basename "$deb") ($(field Architecture)), Depends: $depends"

# lintian, with Debian's policy for packages: no error and no warning. The pedantic and
# informational tags it gives are shown.
if command -v lintian >/dev/null; then
  status=0
  lintian --fail-on error,warning --pedantic -I -E "$deb" >"$tmp/lintian" 2>&1 ||
    status=$?
  grep -v "running with root privileges" "$tmp/lintian" || true
  [ "$status" -eq 0 ] || fail "lintian finds errors or warnings in $(basename "$deb")"
  if [ $hardened = yes ] && grep -q " hardening-" "$tmp/lintian"; then
    fail "lintian finds the program not hardened"
  fi
  echo "lintian: no errors or warnings"
else
  echo "lintian is not installed: the package is not checked against Debian's policy"
fi
