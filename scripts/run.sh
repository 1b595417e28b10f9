#!/usr/bin/env bash
# Sets up a fresh machine if needed, builds, and starts Kestrimon (its real gateway beside it).
# When the page keeps its loopback base addresses (no VITE_API_BASE_URL / VITE_WS_BASE_URL naming
# another service), the local stand-in service (tools/standin) runs beside the program on
# 127.0.0.1:18080 and ends with it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh kestrimon

STANDIN_PORT=18080
DEFAULT_API=http://127.0.0.1:$STANDIN_PORT/api/v1
DEFAULT_WS=ws://127.0.0.1:$STANDIN_PORT

# The value the page is built with for one VITE_ setting: the environment first, then the page's
# .env files as the page's build reads them; empty means the page's default.
page_setting() {
  local name=$1 value=${!1:-} f line
  if [[ -z ${value//[[:space:]]/} ]]; then
    for f in web/.env.production.local web/.env.local web/.env.production web/.env; do
      [[ -f $f ]] || continue
      line=$(grep -E "^[[:space:]]*$name=" "$f" | tail -n 1 || true)
      if [[ -n $line ]]; then
        value=${line#*=}
        value=${value%\"}; value=${value#\"}; value=${value%\'}; value=${value#\'}
        break
      fi
    done
  fi
  value=${value#"${value%%[![:space:]]*}"}
  value=${value%"${value##*[![:space:]]}"}
  printf '%s' "$value"
}

uses_loopback_defaults() {
  local api ws
  api=$(page_setting VITE_API_BASE_URL)
  ws=$(page_setting VITE_WS_BASE_URL)
  [[ ( -z $api || $api == "$DEFAULT_API" ) && ( -z $ws || $ws == "$DEFAULT_WS" ) ]]
}

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

standin_pid=""
program_pid=""

stop_standin() {
  if [[ -n $standin_pid ]]; then
    kill -TERM "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
    standin_pid=""
  fi
}

if ! uses_loopback_defaults; then
  exec ./build/src/shell/kestrimon "$@"
fi

if port_answers "$STANDIN_PORT"; then
  echo "[run] 127.0.0.1:$STANDIN_PORT is already taken; starting no local stand-in service (log in through what listens there)" >&2
  exec ./build/src/shell/kestrimon "$@"
fi

node tools/standin/server.mjs --port "$STANDIN_PORT" &
standin_pid=$!
for _ in $(seq 100); do
  port_answers "$STANDIN_PORT" && break
  kill -0 "$standin_pid" 2>/dev/null || { echo "[run] the local stand-in service did not start" >&2; exit 1; }
  sleep 0.1
done

# Ending this script (Ctrl-C, a hang-up, SIGTERM) ends the program first, then the stand-in.
on_signal() {
  trap - INT TERM HUP
  [[ -n $program_pid ]] && kill -TERM "$program_pid" 2>/dev/null || true
}
trap on_signal INT TERM HUP
trap stop_standin EXIT

echo "[run] local stand-in service on 127.0.0.1:$STANDIN_PORT; log in with any phone number and code 000000 (or the code it prints as \"SMS code\")"
./build/src/shell/kestrimon "$@" &
program_pid=$!
status=0
# A signal ends the first wait early; the second waits for the program to finish its own exit.
wait "$program_pid" || status=$?
if kill -0 "$program_pid" 2>/dev/null; then
  wait "$program_pid" || status=$?
fi
exit "$status"
