#!/usr/bin/env bash
# Builds the libraries and the tool in Release (no tests, no benchmarks), installs them into a temporary
# prefix, then configures and builds the host project of tests/install against that prefix alone and runs
# it; then builds the Debian package and checks that it holds what the prefix holds. Any step that fails
# ends the run non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VEK_INSTALL_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_BENCH=OFF \
    -DVEK_SANITIZE=OFF -DVEK_TSAN=OFF -DVEK_FUZZ=OFF -DCMAKE_INSTALL_MESSAGE=NEVER
cmake --build "$build" --parallel "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix"

# The installed package must not lead back to the source or build tree.
if grep -rlF -e "$PWD/src" -e "$(cd "$build" && pwd)" "$prefix/lib/cmake/vek"; then
    echo "install-test: the installed CMake package names the source or build tree" >&2
    exit 1
fi

# Every library header is installed (the tool's folder is not a library).
missing=$(cd src && find . -path ./tools -prune -o -name '*.h' -print | sed 's|^\./||' |
    while read -r header; do [ -f "$prefix/include/vek/$header" ] || echo "$header"; done)
if [ -n "$missing" ]; then
    printf 'install-test: headers not installed:\n%s\n' "$missing" >&2
    exit 1
fi

# Only the prefix is searched: no package registry, no system-wide vek.
cmake -S tests/install -B "$work/host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
vek_dir=$(sed -n 's/^vek_DIR:PATH=//p' "$work/host/CMakeCache.txt")
if [ "$vek_dir" != "$prefix/lib/cmake/vek" ]; then
    echo "install-test: vek was found in $vek_dir, not in the prefix" >&2
    exit 1
fi
cmake --build "$work/host" --parallel "$(nproc)"

config=$work/host.conf
printf '[global]\nrestaddress=127.0.0.1\nrestport=8008\ninstance_name=host\n[logger]\nlogfile=%s\nloglevel=info\n' \
    "$work/host.log" >"$config"
timeout 120 "$work/host/vek-host" "$config"
if ! grep -q 'Host started' "$work/host.log"; then
    echo "install-test: the host's log has no start record:" >&2
    cat "$work/host.log" >&2 || true
    exit 1
fi

# The package holds the files of the install, below /usr, and no other.
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/*.deb)
(cd "$prefix" && find . -type f -o -type l | sed 's|^\./|usr/|' | sort) >"$work/installed.txt"
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort >"$work/packaged.txt"
if ! diff -u "$work/installed.txt" "$work/packaged.txt"; then
    echo "install-test: the package's files differ from the install's" >&2
    exit 1
fi
for file in usr/bin/tarvex-data-normalizer usr/lib/libvek_base.a usr/include/vek/common/log/logger.h \
    usr/include/vek/common/protocol/rest/CoreMsg.pb.h usr/lib/cmake/vek/vekConfig.cmake \
    usr/lib/cmake/vek/vekConfigVersion.cmake usr/lib/cmake/vek/vekTargets.cmake; do
    if ! grep -qxF "$file" "$work/packaged.txt"; then
        echo "install-test: the package lacks $file" >&2
        exit 1
    fi
done
echo "install-test: the installed package builds and runs a host; $(basename "$deb"), $(stat -c %s "$deb") bytes"
