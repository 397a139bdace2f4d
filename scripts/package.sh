#!/usr/bin/env bash
# Builds the Debian package build/package/nuvra_<version>-1_<arch>.deb: a release build installed
# under /usr, packed by CPack, its dependencies found by dpkg-shlibdeps, then checked by lintian
# (its warnings are shown; an error fails the script). Prints the package's path last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/package"

"$root/scripts/bootstrap.sh" dpkg-dev lintian
# No run path: the client library is installed in the system's library folder. The system unit
# goes under /lib, where Debian 12's dpkg keeps units.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DNUVRA_TESTS=OFF -DNUVRA_BENCH=OFF -DCMAKE_SKIP_INSTALL_RPATH=ON \
    -DNUVRA_SYSTEMD_SYSTEM_UNIT_DIR=/lib/systemd/system >/dev/null
cmake --build "$build" -j "${NUVRA_JOBS:-$(nproc)}"
rm -f "$build"/nuvra_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/nuvra_*.deb)
lintian --info "$deb" >&2
echo "$deb"
