#!/bin/sh
# Installs the Debian 12 packages that building and testing Morvex needs, or the packages given
# as arguments (scripts/build-windows.sh names the cross build's); quick when all are present.
# Runs apt-get as root, or through sudo.
set -eu

PACKAGES="build-essential cmake ninja-build pkg-config git libacl1-dev acl
libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libgmp-dev libcgal-dev
qt6-base-dev qt6-webengine-dev libgl-dev
clang libclang-rt-14-dev clang-format
python3 python3-ezdxf python3-lxml python3-matplotlib python3-numpy qrencode locales strace
libgdal-dev gdal-bin python3-gdal libsqlite3-dev libflatbuffers-dev
fusefat exfat-fuse dosfstools exfatprogs"
[ "$#" -gt 0 ] && PACKAGES="$*"

missing=""
for p in $PACKAGES; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $p" ;;
    esac
done

if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
else
    SUDO="sudo"
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
