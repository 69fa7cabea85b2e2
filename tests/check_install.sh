#!/bin/sh
# Installs the build into a temporary prefix, then builds a host of each
# library against the installed tree twice, through find_package and through
# pkg-config with the run path the README shows, and runs every one: the
# newer library's hello host, and the older library's host, which runs one
# turn against the scripted model server: the model asks to run a command
# unconfined, the host shows it as such and, its input at an end, denies.
#   check_install.sh <build-dir> <c-compiler> <hello_host.c> <older_host.c> <scripted server> [flags...]
set -eu
build="$1"; cc="$2"; newer_example="$3"; older_example="$4"; server="$5"; shift 5
flags="$*"
tmp=$(mktemp -d)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
prefix="$tmp/prefix"
fail() { echo "$1"; shift; [ $# -eq 0 ] || cat "$@"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || fail "cmake --install failed" "$tmp/install.log"
libdir=$(dirname "$(find "$prefix" -name 'liborvex_c.so' | head -1)")
for f in include/orvex_c.h include/orvex.h include/orvex_types.h; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
for lib in orvex_c orvex; do
  [ -f "$libdir/lib$lib.so.1" ] || fail "missing lib$lib.so.1"
  [ -f "$libdir/cmake/$lib/$lib-config.cmake" ] || fail "missing the CMake package $lib"
  [ -f "$libdir/pkgconfig/$lib.pc" ] || fail "missing $lib.pc"
done
# The native-messaging host and its registration helper; the helper finds
# the host beside itself.
for f in bin/bridgehost bin/orvex-install-native-host; do
  [ -x "$prefix/$f" ] || fail "missing $f"
done
"$prefix/bin/orvex-install-native-host" --extension-id abcdefghijklmnopabcdefghijklmnop \
  --config-dir "$tmp/chromium" >/dev/null
grep -q "\"path\": \"$(realpath "$prefix/bin/bridgehost")\"" "$tmp/chromium/NativeMessagingHosts/com.orvex.bridgehost.json" \
  || fail "native-messaging manifest does not name the installed bridgehost"

# The scripted model server answers the older host's two turns. In each the
# model asks to run commands unconfined: make, then commands whose controls
# would move the cursor, start a line or reorder the approval line were they
# printed raw (harmless should they run: each only echoes).
unconfined_call='tool:call_make:Bash:{"command":"make","unconfined":true}'
set -- \
  'tool:call_c0:Bash:{"command":"echo \u001b[2K\u0007\u007f\t\b\u0000x","unconfined":true}' \
  'tool:call_c1:Bash:{"command":"echo \u009b31m\u0085\u0080\u009f","unconfined":true}' \
  'tool:call_lines:Bash:{"command":"echo a\necho b\r\u2028\u2029","unconfined":true}' \
  'tool:call_bidi:Bash:{"command":"echo \u202egnp.exe \u061c\u200e\u200f\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069","unconfined":true}'
# How the host shows each.
hostile_shown='run without confinement: echo ^[[2K^G^?^I^H^@x
run without confinement: echo \u009b31m\u0085\u0080\u009f
run without confinement: echo a^Jecho b^M\u2028\u2029
run without confinement: echo \u202egnp.exe \u061c\u200e\u200f\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069'
# What none of the host's lines may hold raw: the C1 controls, the line and
# paragraph separators and the bidirectional controls above, as UTF-8.
raw_controls='\0302\0233 \0302\0205 \0302\0200 \0302\0237 \0342\0200\0250 \0342\0200\0251 \0342\0200\0256 \0330\0234 \0342\0200\0216
\0342\0200\0217 \0342\0200\0252 \0342\0200\0253 \0342\0200\0254 \0342\0200\0255 \0342\0201\0246 \0342\0201\0247 \0342\0201\0250 \0342\0201\0251'
"$server" "$unconfined_call" "$@" "text:Hello from the installed library" \
  "$unconfined_call" "$@" "text:Hello from the installed library" >"$tmp/server.port" 2>"$tmp/server.log" &
server_pid=$!
tries=0
until [ -s "$tmp/server.port" ]; do
  tries=$((tries + 1))
  [ "$tries" -le 600 ] || fail "the scripted model server did not start" "$tmp/server.log"
  sleep 0.1
done
port=$(head -1 "$tmp/server.port")

# find_package(<lib>) and <lib>::<lib>; CMake gives the program in its build
# tree a run path to the library.
build_with_cmake() { # <lib> <example.c> <program>
  mkdir -p "$tmp/$3"
  cp "$2" "$tmp/$3/host.c"
  # The example's own headers beside it (shown_text.h).
  for header in "$(dirname "$2")"/*.h; do
    [ ! -f "$header" ] || cp "$header" "$tmp/$3/"
  done
  cat >"$tmp/$3/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package($1 1 REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE $1::$1)
CMAKE
  cmake -S "$tmp/$3" -B "$tmp/$3/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    >"$tmp/$3.configure.log" 2>&1 || fail "configuring against find_package($1) failed" "$tmp/$3.configure.log"
  cmake --build "$tmp/$3/build" >"$tmp/$3.build.log" 2>&1 || fail "building against find_package($1) failed" "$tmp/$3.build.log"
  cp "$tmp/$3/build/host" "$tmp/$3.bin"
}

# pkg-config, with the library's folder as the run path.
build_with_pkg_config() { # <lib> <example.c> <program>
  # shellcheck disable=SC2046,SC2086
  "$cc" $flags "$2" -o "$tmp/$3.bin" $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs "$1") \
    -Wl,-rpath,"$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --variable=libdir "$1")" \
    >"$tmp/$3.build.log" 2>&1 || fail "building against pkg-config $1 failed" "$tmp/$3.build.log"
}

for how in cmake pkg_config; do
  "build_with_$how" orvex_c "$newer_example" "newer_$how"
  mkdir -p "$tmp/base_newer_$how"
  "$tmp/newer_$how.bin" "$tmp/base_newer_$how" >"$tmp/newer_$how.log" 2>&1 \
    || fail "the newer host ($how) failed" "$tmp/newer_$how.log"
  grep -q "created session" "$tmp/newer_$how.log" || fail "the newer host ($how) did not create a session" "$tmp/newer_$how.log"

  "build_with_$how" orvex "$older_example" "older_$how"
  ORVEX_BASE_URL="http://127.0.0.1:$port/v1" ORVEX_MODEL=model ORVEX_API_KEY=k ORVEX_PROVIDER=openai \
    "$tmp/older_$how.bin" "$tmp/base_older_$how" "Hi" </dev/null >"$tmp/older_$how.log" 2>&1 \
    || fail "the older host ($how) failed" "$tmp/older_$how.log"
  grep -q "^answer: Hello from the installed library$" "$tmp/older_$how.log" \
    || fail "the older host ($how) got no answer" "$tmp/older_$how.log"
  # Where commands run unconfined anyway, the call is asked about (or not)
  # as any other, and nothing says it lifts a confinement.
  if grep -Eq "confined by Landlock|commands run confined in their writes only" "$tmp/older_$how.log"; then
    grep -q "^run without confinement: make$" "$tmp/older_$how.log" \
      || fail "the older host ($how) did not show the unconfined call as such" "$tmp/older_$how.log"
    while IFS= read -r shown; do
      grep -Fqx -- "$shown" "$tmp/older_$how.log" \
        || fail "the older host ($how) did not show a command as: $shown" "$tmp/older_$how.log"
    done <<SHOWN
$hostile_shown
SHOWN
    grep -E '^(event |run without confinement: )' "$tmp/older_$how.log" >"$tmp/older_$how.shown"
    # No C0 control but the line ends, no DEL.
    [ "$(LC_ALL=C tr -d '\n -~\200-\377' <"$tmp/older_$how.shown" | wc -c)" -eq 0 ] \
      || fail "the older host ($how) printed a control character raw" "$tmp/older_$how.log"
    for raw in $raw_controls; do
      ! LC_ALL=C grep -Fq -- "$(printf '%b' "$raw")" "$tmp/older_$how.shown" \
        || fail "the older host ($how) printed $raw raw" "$tmp/older_$how.log"
    done
    grep -q '^event agent.tool_result .*"content":"Error: Tool execution denied: approval denied"' "$tmp/older_$how.log" \
      || fail "the older host ($how) did not deny the unconfined call" "$tmp/older_$how.log"
  elif grep -q "Landlock.*: commands run unconfined" "$tmp/older_$how.log"; then
    [ "${CI:-}" != true ] || fail "this kernel offers no usable Landlock" "$tmp/older_$how.log"
    ! grep -q "run without confinement" "$tmp/older_$how.log" \
      || fail "the older host ($how) showed a confinement that does not exist" "$tmp/older_$how.log"
  else
    fail "the older host ($how) did not log whether commands run confined" "$tmp/older_$how.log"
  fi
done
echo "installed into $prefix; a host of each library built with find_package and with pkg-config and ran"
