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
# command reader is tested in.
VNI_TEST_PACKAGES=(libgtest-dev clang libclang-rt-14-dev dash busybox)
# For the install and package check of ./test: cpack's DEB generator (dpkg-shlibdeps, file),
# groff for the manual page and lintian for Debian's policy.
VNI_PACKAGE_PACKAGES=(dpkg-dev file groff-base lintian)
# The Windows build (cmake/mingw-w64.cmake) and its test under Wine (tests/wine).
VNI_WINE_PACKAGES=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64)
