#!/usr/bin/env bash
# The registration helper as a user meets it: installed as
# <prefix>/bin/orvex-install-native-host beside bridgehost, run with good
# and bad arguments.
#   check_install_native_host.sh <scripts/install-native-host>
set -u
script="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bin="$tmp/prefix/bin"
mkdir -p "$bin"
cp "$script" "$bin/orvex-install-native-host"
chmod +x "$bin/orvex-install-native-host"
printf '#!/bin/sh\n' >"$bin/bridgehost"
chmod +x "$bin/bridgehost"
touch "$tmp/not-a-program"
helper="$bin/orvex-install-native-host"
id=abcdefghijklmnopabcdefghijklmnop

passed=0
failed=0
# expect <name> <exit code> <text the output must hold> -- <arguments...>
expect() {
  local name="$1" code="$2" text="$3"
  shift 4
  local out rc
  out=$(HOME="$tmp/home" XDG_CONFIG_HOME= "$helper" "$@" 2>&1)
  rc=$?
  if [[ $rc -eq $code && "$out" == *"$text"* && "$out" != *"unbound variable"* ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED $name: exit $rc (want $code), output:"
    echo "$out"
  fi
}

expect "help" 0 "Usage: orvex-install-native-host --extension-id ID" -- --help
expect "short help" 0 "32 letters, each from a to p" -- -h
expect "id without value" 2 "--extension-id needs a value" -- --extension-id
expect "option in place of a value" 2 "--extension-id needs a value" -- --extension-id --host "$bin/bridgehost"
expect "host without value" 2 "--host needs a value" -- --extension-id "$id" --host
expect "config dir without value" 2 "--config-dir needs a value" -- --extension-id "$id" --config-dir
expect "empty value" 2 "--host needs a value" -- --extension-id "$id" --host ""
expect "no id" 2 "--extension-id is required" --
expect "letter past p" 2 "32 letters, each from a to p" -- --extension-id abcdefghijklmnopqbcdefghijklmnop
expect "upper case" 2 "32 letters, each from a to p" -- --extension-id ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP
expect "31 letters" 2 "32 letters, each from a to p" -- --extension-id abcdefghijklmnopabcdefghijklmno
expect "unknown argument" 2 "unknown argument: --id" -- --id "$id"
expect "help hint" 2 "Try 'orvex-install-native-host --help'." -- --bogus
expect "host not a program" 1 "not an executable program" -- --extension-id "$id" --host "$tmp/not-a-program"
expect "host missing" 1 "not an executable program" -- --extension-id "$id" --host "$tmp/none"

# The default: the bridgehost beside the helper, under ~/.config/chromium.
manifest="$tmp/home/.config/chromium/NativeMessagingHosts/com.orvex.bridgehost.json"
expect "default places" 0 "$manifest" -- --extension-id "$id"
want_path="\"path\": \"$(realpath "$bin/bridgehost")\""
want_origin="\"allowed_origins\": [\"chrome-extension://$id/\"]"
if grep -qF "$want_path" "$manifest" 2>/dev/null && grep -qF "$want_origin" "$manifest" &&
  python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$manifest"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAILED manifest at the default place:"
  cat "$manifest" 2>/dev/null
fi

# A browser profile of its own: the manifest goes under that folder.
expect "config dir" 0 "$tmp/profile/NativeMessagingHosts/com.orvex.bridgehost.json" -- \
  --config-dir "$tmp/profile" --extension-id "$id" --host "$bin/bridgehost"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
