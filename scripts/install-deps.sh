#!/bin/sh
# Installs the Debian 12 packages a configuration needs, when they are missing.
#   scripts/install-deps.sh [native|arm|fuzz|all]   (default: all)
set -eu
what=${1:-all}

native="cmake ninja-build g++ gcc pkg-config libgtest-dev libbenchmark-dev libssl-dev zlib1g-dev"
arm="gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf qemu-user libc6:armhf libstdc++6:armhf libssl-dev:armhf zlib1g-dev:armhf"
fuzz="clang libclang-rt-14-dev"

case $what in
  native) want=$native ;;
  arm) want="$native $arm" ;;
  fuzz) want="$native $fuzz" ;;
  all) want="$native $arm $fuzz" ;;
  *) echo "usage: $0 [native|arm|fuzz|all]" >&2; exit 2 ;;
esac

missing=
for p in $want; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
fi
case $missing in
  *:armhf*)
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
      $SUDO dpkg --add-architecture armhf
    fi ;;
esac
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
