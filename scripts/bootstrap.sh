#!/usr/bin/env bash
# Installs what the build, the tests and the main job need on Debian 12, and the packages named as
# arguments (the packaging scripts' own tools). Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libgtest-dev libgmock-dev
    clang libclang-rt-14-dev
    socat iputils-ping
    libtirpc-dev rpcsvc-proto rpcbind netbase
    libsystemd-dev dbus libglib2.0-bin
    qt6-base-dev libxkbcommon-dev
    "$@"
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
    echo "bootstrap: installing ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
