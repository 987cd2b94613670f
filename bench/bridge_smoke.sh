#!/usr/bin/env bash
# The bridge benchmark's tools, briefly: every scenario of the load client,
# through skarnveld, directly to the echo server and through the plain
# relay, at small counts for a fraction of a second each, so that
# `make bench` keeps working. It measures nothing. It fails when a tool
# fails (a byte lost or changed, a connection that did not open, a crash)
# or prints no result.
#
#   bench/bridge_smoke.sh SKARNVELD BRIDGE_CLIENT ECHO_SERVER
set -euo pipefail
binary=$1
client=$2
echoServer=$3
source "$(dirname "$0")/common.sh" bridge-smoke

"$echoServer" 2 >"$work/echo.out" 2>"$work/echo.err" &
pids+=($!)
echoPort=$(waitForLine "$work/echo.out" 's/^port \([0-9]*\)$/\1/p' "echo server")
"$echoServer" 2 forward "$echoPort" >"$work/relay.out" 2>"$work/relay.err" &
relayPid=$!
pids+=("$relayPid")
relayPort=$(waitForLine "$work/relay.out" 's/^port \([0-9]*\)$/\1/p' "plain relay")
"$binary" -listen 127.0.0.1 -port 0 -www off >"$work/skarnveld.out" 2>"$work/skarnveld.err" &
skvPid=$!
pids+=("$skvPid")
port=$(waitForLine "$work/skarnveld.err" 's/.*relay on :\([0-9]*\).*/\1/p' skarnveld)

# scenario NAME PATTERN COMMAND...: runs one scenario; its output (left in
# `out`) must match the extended regular expression PATTERN.
scenario() {
    local name=$1 pattern=$2
    shift 2
    if ! out=$("$@" 2>&1); then
        echo "$name failed: $out" >&2
        exit 1
    fi
    if ! grep -Eq "$pattern" <<<"$out"; then
        echo "$name: no result ($pattern): $out" >&2
        exit 1
    fi
    echo "$name: $out"
}

# Through skarnveld, straight to the echo server, through the plain relay.
paths=("skarnveld ws $echoPort $skvPid" "raw tcp $echoPort 0" "relay tcp $relayPort $relayPid")
for path in "${paths[@]}"; do
    read -r label mode destinationPort pid <<<"$path"
    scenario "throughput, $label" 'mib_s=[0-9]' "$client" throughput "$mode" "$port" "$destinationPort" 4 0.5 "$pid"
    scenario "latency, $label" 'p999_us=[0-9]' "$client" latency "$mode" "$port" "$destinationPort" 0.3
    scenario "setup, $label" 'per_s=[0-9]' "$client" setup "$mode" "$port" "$destinationPort" 2 0.3
    scenario "game, $label" 'burst_gap_ms=[0-9]' "$client" game "$mode" "$port" "$destinationPort" 20 0.5 "$pid"
done
# Opens them all, reads the line that says to close, closes them.
scenario idle '^open 20$' "$client" idle ws "$port" "$echoPort" 20 <<<"close"
grep -q '^closed$' <<<"$out" || { echo "idle: the bridges were not closed" >&2; exit 1; }
kill -0 "$skvPid" || { echo "skarnveld is gone" >&2; exit 1; }
