# Sourced by ./test, ./demo and bench/run: installs the Debian packages the project needs
# when run as root, otherwise names the one apt command to run.
vni_need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages. Run:  sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
}
VNI_BUILD_PACKAGES=(cmake make g++ libncurses-dev zlib1g-dev liblzma-dev pkg-config)
# xz-utils: the simulated server's xz (tools/pisim runs the host's tools), for packed transfers
# as xz.
VNI_RUN_PACKAGES=(python3 bubblewrap tmux ncurses-term xz-utils)
# dash and busybox: the other login shells that pisim runs (pisim --shell) and that the
# command reader is tested in; shellcheck and clang-format: the lint tests of the server's
# sh and of the C++ sources.
VNI_TEST_PACKAGES=(libgtest-dev clang libclang-rt-14-dev dash busybox shellcheck clang-format)
# For the install and package check of ./test: cpack's DEB generator (dpkg-shlibdeps, file),
# groff for the manual page and lintian for Debian's policy.
VNI_PACKAGE_PACKAGES=(dpkg-dev file groff-base lintian)
# The Windows build (cmake/mingw-w64.cmake) and its test under Wine (tests/wine).
VNI_WINE_PACKAGES=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64)
# What vni_win_liblzma needs besides: dpkg-source, and the keys apt checks the source with.
VNI_WIN_LIBLZMA_PACKAGES=(dpkg-dev debian-archive-keyring)

# liblzma for the Windows build, which Debian's mingw-w64 lacks: the source of Debian's own
# xz-utils (bookworm), fetched by apt-get with a configuration of its own under `dir`
# (its sources list, lists and cache there; the machine's apt settings untouched), so
# that apt checks it against the Debian archive's signed index before anything of it is
# built. dpkg-source unpacks it with Debian's patches and checks its parts against the
# .dsc; CMake cross-builds the static library with cmake/mingw-w64.cmake and it goes to
# `dir`/prefix (lib/liblzma.a, include/lzma.h), which the Windows build takes through
# -DVNI_WIN_LIBLZMA=`dir`/prefix. Once built it is kept: a later call fetches nothing.
# Fails, saying nothing but what its log holds (`dir`/fetch.log), where the mirror
# (VNI_DEBIAN_MIRROR, default http://deb.debian.org/debian) cannot be reached or the
# build fails; needs dpkg-dev (dpkg-source), debian-archive-keyring and the mingw-w64
# compiler. Needs no root.
vni_win_liblzma() (
  set -u  # each step below is checked by the && chain, also where the caller tests the call
  local dir prefix apt log mirror keyring dsc
  dir=$(mkdir -p "$1" && cd "$1" && pwd)
  prefix=$dir/prefix
  [ -f "$prefix/lib/liblzma.a" ] && [ -f "$prefix/include/lzma.h" ] && return 0
  apt=$dir/apt log=$dir/fetch.log
  mirror=${VNI_DEBIAN_MIRROR:-http://deb.debian.org/debian}
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  local toolchain
  toolchain=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/cmake/mingw-w64.cmake
  rm -rf "$apt" "$dir/src" "$dir/build" "$prefix"
  mkdir -p "$apt"/{lists/partial,cache/archives/partial,state,sources.list.d,parts,preferences.d} \
           "$dir/src"
  echo "deb-src [signed-by=$keyring] $mirror bookworm main" >"$apt/sources.list"
  # Every directory apt reads or writes is one of this configuration's. The files land in
  # the build tree, which apt's download user (_apt) may not be able to write: apt runs
  # its downloads as the caller.
  cat >"$apt/apt.conf" <<CONF
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/sources.list.d";
Dir::Etc::Parts "$apt/parts";
Dir::Etc::Preferences "$apt/preferences";
Dir::Etc::PreferencesParts "$apt/preferences.d";
Dir::State "$apt/state";
Dir::State::Lists "$apt/lists";
Dir::State::status "/var/lib/dpkg/status";
Dir::Cache "$apt/cache";
Dir::Log "$apt/log";
APT::Sandbox::User "$(id -un)";
Acquire::Languages "none";
Acquire::http::Timeout "30";
CONF
  {
    export APT_CONFIG=$apt/apt.conf
    # --error-on=any: a mirror that cannot be reached, or an index whose signature does
    # not check, is a failure rather than a warning.
    apt-get update --error-on=any &&
      (cd "$dir/src" && apt-get source --download-only xz-utils) &&
      dsc=$(ls "$dir"/src/xz-utils_*.dsc) &&
      # The .dsc came checked from the signed index; dpkg-source checks the tarballs
      # against it (the maintainer's own signature needs debian-keyring, which the
      # archive's signature makes unnecessary).
      dpkg-source -x "$dsc" "$dir/src/xz-utils" &&
      cmake -S "$dir/src/xz-utils" -B "$dir/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DENABLE_NLS=OFF &&
      cmake --build "$dir/build" --target liblzma -j "$(nproc)" &&
      mkdir -p "$prefix/lib" "$prefix/include" &&
      cp -R "$dir/src/xz-utils/src/liblzma/api/lzma.h" "$dir/src/xz-utils/src/liblzma/api/lzma" \
        "$prefix/include/" &&
      cp "$dsc" "$prefix/" &&
      cp "$dir/src/xz-utils/COPYING" "$prefix/" &&
      cp "$dir/build/liblzma.a" "$prefix/lib/"
  } >"$log" 2>&1 || { rm -rf "$prefix"; return 1; }
  rm -rf "$dir/build" "$dir/src/xz-utils"
)
