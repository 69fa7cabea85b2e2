#!/bin/sh
# Fails when an object file of the engine below the C interface defines an
# orvex_* symbol, or when the C interface's objects define none.
#   check_object_exports.sh --capi <objects...> --engine <objects...>
capi=""; engine=""; into=""
for arg in "$@"; do
  case "$arg" in
    --capi) into=capi ;;
    --engine) into=engine ;;
    *) if [ "$into" = capi ]; then capi="$capi $arg"; else engine="$engine $arg"; fi ;;
  esac
done
[ -n "$engine" ] || { echo "no engine objects given"; exit 2; }
bad=$(nm -A --defined-only $engine | awk '$NF ~ /^orvex_/ {print}')
if [ -n "$bad" ]; then
  echo "orvex_* symbols defined outside src/capi:"; echo "$bad" | head -20; exit 1
fi
count=$(nm --defined-only $capi | awk '$NF ~ /^orvex_/ && $(NF-1) ~ /^[TW]$/' | wc -l)
if [ "$count" -eq 0 ]; then
  echo "src/capi defines no orvex_* function"; exit 1
fi
echo "$(echo $engine | wc -w) engine objects define no orvex_* symbol; capi defines $count"
