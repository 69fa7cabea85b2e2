#!/bin/sh
# Fails when a shared library exports any defined symbol not named orvex_*.
lib="$1"
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^orvex_' | grep -v '^$')
if [ -n "$bad" ]; then
  echo "unexpected exports in $lib:"; echo "$bad" | head -20; exit 1
fi
count=$(nm -D --defined-only "$lib" | grep -c ' orvex_')
echo "$lib exports $count orvex_* symbols and nothing else"
