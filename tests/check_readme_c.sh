#!/usr/bin/env bash
# Every ```c block of the README compiles as written, with -Wall -Wextra
# -Werror against include/, and links against the library whose header it
# includes: "orvex.h" the older library, else the newer one.
#   check_readme_c.sh <README.md> <include dir> <cc> <liborvex_c> <liborvex> [cc flags...]
set -u
readme="$1" include="$2" cc="$3" lib_new="$4" lib_old="$5"
shift 5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Block N goes to block_N.c; the fence lines themselves are left out.
awk -v dir="$tmp" '
  /^```c[[:space:]]*$/ { n++; file = sprintf("%s/block_%d.c", dir, n); inside = 1; next }
  /^```/ && inside { inside = 0; close(file); next }
  inside { print > file }
' "$readme"

blocks=("$tmp"/block_*.c)
if [[ ! -e "${blocks[0]}" ]]; then
  echo "no \`\`\`c block found in $readme"
  exit 1
fi
passed=0
failed=0
for block in "${blocks[@]}"; do
  lib="$lib_new"
  grep -q '^#include "orvex.h"' "$block" && lib="$lib_old"
  if "$cc" "$@" -Wall -Wextra -Werror -I"$include" "$block" "$lib" -o "${block%.c}" 2>"$block.log"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: README block $(basename "$block" .c | tr -dc 0-9) ($(basename "$lib")) does not compile as written:"
    cat -n "$block"
    cat "$block.log"
  fi
done
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
