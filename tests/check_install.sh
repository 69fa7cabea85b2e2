#!/bin/sh
# Installs the build into a temporary prefix and builds the example host
# against the installed tree twice, through find_package(orvex_c) and through
# pkg-config, then runs both.
#   check_install.sh <build-dir> <example.c> <c-compiler> [sanitizer flags...]
set -eu
build="$1"; example="$2"; cc="$3"; shift 3
flags="$*"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; exit 1; }
libdir=$(dirname "$(find "$prefix" -name 'liborvex_c.so' | head -1)")
for f in include/orvex_c.h include/orvex_types.h; do
  [ -f "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
[ -f "$libdir/cmake/orvex_c/orvex_c-config.cmake" ] || { echo "missing package config"; exit 1; }
[ -f "$libdir/pkgconfig/orvex_c.pc" ] || { echo "missing orvex_c.pc"; exit 1; }
# The native-messaging host and its registration helper; the helper finds
# the host beside itself.
for f in bin/bridgehost bin/orvex-install-native-host; do
  [ -x "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
"$prefix/bin/orvex-install-native-host" --extension-id abcdefghijklmnopabcdefghijklmnop \
  --config-dir "$tmp/chromium" >/dev/null
grep -q "\"path\": \"$(realpath "$prefix/bin/bridgehost")\"" "$tmp/chromium/NativeMessagingHosts/com.orvex.bridgehost.json" \
  || { echo "native-messaging manifest does not name the installed bridgehost"; exit 1; }

# find_package
mkdir -p "$tmp/consumer"
cp "$example" "$tmp/consumer/host.c"
cat >"$tmp/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(orvex_c 1 REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE orvex_c::orvex_c)
CMAKE
cmake -S "$tmp/consumer" -B "$tmp/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/consumer/build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
mkdir -p "$tmp/base1" "$tmp/base2"
"$tmp/consumer/build/host" "$tmp/base1" >"$tmp/run1.log" 2>&1 || { cat "$tmp/run1.log"; exit 1; }

# pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
"$cc" $flags "$example" -o "$tmp/host_pc" $(pkg-config --cflags --libs orvex_c) -Wl,-rpath,"$libdir"
"$tmp/host_pc" "$tmp/base2" >"$tmp/run2.log" 2>&1 || { cat "$tmp/run2.log"; exit 1; }

grep -q "created session" "$tmp/run1.log" && grep -q "created session" "$tmp/run2.log" || {
  echo "the host did not create a session"; cat "$tmp/run1.log" "$tmp/run2.log"; exit 1; }

# The older library through pkg-config: a host that creates an agent and a
# session.
[ -f "$prefix/include/orvex.h" ] || { echo "missing include/orvex.h"; exit 1; }
[ -f "$libdir/pkgconfig/orvex.pc" ] || { echo "missing orvex.pc"; exit 1; }
cat >"$tmp/legacy_host.c" <<'C'
#include <stdio.h>
#include "orvex.h"
int main(int argc, char** argv) {
    orvex_context* ctx = orvex_init(argv[1], NULL);
    char* key = NULL;
    if (!ctx || orvex_create_agent(ctx, "main") != ORVEX_OK ||
        orvex_new_session(ctx, "main", "x", NULL, &key) != ORVEX_OK) return 1;
    printf("created session %s\n", key);
    orvex_free_string(key);
    return orvex_free(ctx) == ORVEX_OK ? 0 : 1;
}
C
# shellcheck disable=SC2046,SC2086
"$cc" $flags "$tmp/legacy_host.c" -o "$tmp/legacy_host" $(pkg-config --cflags --libs orvex) -Wl,-rpath,"$libdir"
mkdir -p "$tmp/base3"
"$tmp/legacy_host" "$tmp/base3" >"$tmp/run3.log" 2>&1 || { cat "$tmp/run3.log"; exit 1; }
grep -q "created session agent:main:" "$tmp/run3.log" || { echo "the older host did not create a session"; cat "$tmp/run3.log"; exit 1; }
echo "installed into $prefix; the example host built and ran with find_package and with pkg-config; so did a host of the older library"
