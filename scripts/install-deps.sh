#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-declarative-dev qt6-5compat-dev libqt6sql6-psql
    libprotobuf-dev protobuf-compiler
    libyaml-cpp-dev libquazip1-qt6-dev libssl-dev zlib1g-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libspdlog-dev # the logger benchmark's peer, for bench/ only
    postgresql-15 postgresql-client-15
    nginx libnginx-mod-http-lua libnginx-mod-http-headers-more-filter wrk
    openssl gzip util-linux procps curl
    zip unzip # update package archives that QuaZip would not write, and the package benchmark's peers
    clang libclang-rt-14-dev # the libFuzzer targets of tests/fuzz
    file dpkg-dev # cpack -G DEB with its shared-library dependencies
    debootstrap # a fresh Debian root in which the package is installed by hand
    graphviz # dot, which draws docs/img/libraries.svg (scripts/docs.sh)
)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# The unprivileged account nginx's workers run as when the core runs as root: no login, no home.
if ! getent passwd tarvex-rest >/dev/null; then
    $SUDO useradd --system --user-group --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin \
        tarvex-rest
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
# Debian starts the packaged servers on install; the project runs its own instances.
$SUDO systemctl disable --now nginx postgresql >/dev/null 2>&1 || true
