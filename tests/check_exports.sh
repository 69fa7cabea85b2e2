#!/bin/sh
# Fails when a shared library exports any defined symbol not named orvex_*,
# or an orvex_* symbol that is not bound to the library's version node.
#   check_exports.sh <library> [node] [soname stem]
# (defaults: ORVEX_C_1 and liborvex_c.so, the newer library's)
lib="$1"
node="${2:-ORVEX_C_1}"
stem="${3:-liborvex_c.so}"
# The node itself shows up as an absolute symbol of that name.
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | grep -vx "$node")
bad=$(echo "$syms" | grep -v '^orvex_')
if [ -n "$bad" ]; then
  echo "unexpected exports in $lib:"; echo "$bad" | head -20; exit 1
fi
unversioned=$(echo "$syms" | grep -v "@@$node\$")
if [ -n "$unversioned" ]; then
  echo "exports of $lib not bound to $node:"; echo "$unversioned" | head -20; exit 1
fi
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
case "$soname" in
  "$stem".[0-9]*) ;;
  *) echo "$lib has no versioned SONAME (got '$soname')"; exit 1 ;;
esac
count=$(echo "$syms" | wc -l)
echo "$lib ($soname) exports $count orvex_* symbols, all under $node, and nothing else"
