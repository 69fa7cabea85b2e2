#!/bin/sh
# The example hosts as a user runs them, against the scripted model server:
# the model's tool call carries C1 and bidirectional controls in its
# arguments, the file it reads holds an escape sequence, and its answer turns
# the line around. The terminal chat (examples/chat.c) and the older host
# (examples/older_host.c) show all of it escaped as their approval line is
# (examples/shown_text.h): nothing but their own colours reaches the
# terminal as a control.
#   check_example_hosts.sh <chat> <older_host> <scripted server>
set -eu
chat="$1"; older="$2"; server="$3"
tmp=$(mktemp -d)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "$1"; shift; [ $# -eq 0 ] || cat "$@"; exit 1; }

# One workspace per host, each with the file the model reads.
chat_ws="$tmp/chat_workspace"
older_base="$tmp/older_base"
mkdir -p "$chat_ws" "$older_base/workspace"
for ws in "$chat_ws" "$older_base/workspace"; do
  printf 'plain\n\033[2J\302\23331m\342\200\256gnp.exe\n' >"$ws/notes.txt"
done
read_call() { # <workspace>
  printf 'tool:call_read:Read:{"path":"%s/notes.txt","note":"\\u009b31m \\u202egnp.exe \\u001b[2J"}' "$1"
}
answer="text:$(printf 'Read it \342\200\256 \302\2332J \033[2J done')"
"$server" "$(read_call "$chat_ws")" "$answer" "$(read_call "$older_base/workspace")" "$answer" \
  >"$tmp/server.port" 2>"$tmp/server.log" &
server_pid=$!
tries=0
until [ -s "$tmp/server.port" ]; do
  tries=$((tries + 1))
  [ "$tries" -le 600 ] || fail "the scripted model server did not start" "$tmp/server.log"
  sleep 0.1
done
port=$(head -1 "$tmp/server.port")
export ORVEX_BASE_URL="http://127.0.0.1:$port/v1" ORVEX_MODEL=model ORVEX_API_KEY=k ORVEX_PROVIDER=openai

# What no line may hold raw: C1 controls, line and paragraph separators and
# bidirectional controls, as UTF-8.
raw_controls='\0302\0233 \0302\0205 \0302\0200 \0342\0200\0250 \0342\0200\0251 \0342\0200\0256'
check_shown() { # <output> <host> <how the answer shows>
  # The chat's own colours are the only escape sequences allowed.
  LC_ALL=C sed 's/\x1b\[\(0\|1\|2\|31\|33\|36\)m//g' "$1" >"$1.plain"
  [ "$(LC_ALL=C tr -d '\n -~\200-\377' <"$1.plain" | wc -c)" -eq 0 ] \
    || fail "$2 printed a control character raw" "$1"
  for raw in $raw_controls; do
    ! LC_ALL=C grep -Fq -- "$(printf '%b' "$raw")" "$1.plain" || fail "$2 printed $raw raw" "$1"
  done
  # What was escaped stays readable: the arguments, the file's lines, the answer.
  grep -Fq -- '\u009b31m \u202egnp.exe' "$1.plain" || fail "$2 did not show the call's arguments" "$1"
  grep -Fq -- '[2J\u009b31m\u202egnp.exe' "$1.plain" || fail "$2 did not show the result" "$1"
  grep -Fq -- "$3" "$1.plain" || fail "$2 did not show the answer" "$1"
}

printf 'read the notes\n' | TMPDIR="$tmp" ORVEX_WORKSPACE="$chat_ws" "$chat" >"$tmp/chat.out" 2>"$tmp/chat.err" \
  || fail "the chat failed" "$tmp/chat.out" "$tmp/chat.err"
grep -q "Bye." "$tmp/chat.out" || fail "the chat did not end" "$tmp/chat.out"
check_shown "$tmp/chat.out" "the chat" 'Read it \u202e \u009b2J ^[[2J done'

"$older" "$older_base" "read the notes" </dev/null >"$tmp/older.out" 2>"$tmp/older.err" \
  || fail "the older host failed" "$tmp/older.out" "$tmp/older.err"
# It shows each event's JSON, whose escapes stay text.
check_shown "$tmp/older.out" "the older host" 'Read it \u202e \u009b2J \u001b[2J done'
echo "both example hosts showed the model's and the file's text escaped"
