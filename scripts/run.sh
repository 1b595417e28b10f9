#!/usr/bin/env bash
# Sets up a fresh machine if needed, builds, and starts Kestrimon (its real gateway beside it).
# When the page keeps its loopback base addresses (no VITE_API_BASE_URL / VITE_WS_BASE_URL naming
# another service), the local stand-in service (tools/standin) runs beside the program on
# 127.0.0.1:18080 and ends with it; so does the stand-in of the chat channels' services (the WeChat
# bot service and the Feishu open platform, tools/standin/channels.mjs) on 127.0.0.1:18081, unless
# KESTRIMON_WEIXIN_BASE_URL or KESTRIMON_FEISHU_BASE_URL names a service already.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh kestrimon

STANDIN_PORT=18080
CHANNELS_PORT=18081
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
channels_pid=""
program_pid=""

stop_standin() {
  local pid
  for pid in "$channels_pid" "$standin_pid"; do
    [[ -n $pid ]] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  standin_pid=""
  channels_pid=""
}

# Starts `node <script> --port <port> <args…>` in the background and waits for its port; its pid
# goes to the variable named by the first argument.
start_service() {
  local var=$1 script=$2 port=$3 pid
  shift 3
  node "$script" --port "$port" "$@" &
  pid=$!
  printf -v "$var" '%s' "$pid"
  for _ in $(seq 100); do
    port_answers "$port" && return 0
    kill -0 "$pid" 2>/dev/null || { echo "[run] $script did not start" >&2; exit 1; }
    sleep 0.1
  done
}

if ! uses_loopback_defaults; then
  exec ./build/src/shell/kestrimon "$@"
fi

if port_answers "$STANDIN_PORT"; then
  echo "[run] 127.0.0.1:$STANDIN_PORT is already taken; starting no local stand-in service (log in through what listens there)" >&2
  exec ./build/src/shell/kestrimon "$@"
fi

# Ending this script before the program starts still ends what it started.
trap stop_standin EXIT
start_service standin_pid tools/standin/server.mjs "$STANDIN_PORT"

if [[ -z ${KESTRIMON_WEIXIN_BASE_URL:-} && -z ${KESTRIMON_FEISHU_BASE_URL:-} ]]; then
  if port_answers "$CHANNELS_PORT"; then
    echo "[run] 127.0.0.1:$CHANNELS_PORT is already taken; the chat channels use their real services" >&2
  else
    # No phone scans the bot code here: it reads as scanned after 8 seconds.
    start_service channels_pid tools/standin/channels.mjs "$CHANNELS_PORT" --confirm-after-ms 8000
    export KESTRIMON_WEIXIN_BASE_URL=http://127.0.0.1:$CHANNELS_PORT
    export KESTRIMON_FEISHU_BASE_URL=http://127.0.0.1:$CHANNELS_PORT
    echo "[run] chat channel stand-in on 127.0.0.1:$CHANNELS_PORT: the WeChat bot code reads as scanned after 8 s; Feishu accepts an App ID starting with cli_ and a secret of 8 or more characters"
  fi
fi

# Ending this script (Ctrl-C, a hang-up, SIGTERM) ends the program first, then the stand-in.
on_signal() {
  trap - INT TERM HUP
  [[ -n $program_pid ]] && kill -TERM "$program_pid" 2>/dev/null || true
}
trap on_signal INT TERM HUP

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
