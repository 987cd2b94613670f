#!/usr/bin/env bash
# The bridge benchmark's tools, briefly, so that `make bench` keeps
# working: every scenario of the load client, through skarnveld, directly
# to the echo server and through the plain relay, at small counts for a
# fraction of a second each; then the client again, many times, with its
# timers due at the end of its runs. It measures nothing. It fails when a
# tool fails (a byte lost or changed, a connection that did not open, a
# crash, a sanitizer's report) or prints no result.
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
# timersDueAtTheEnd SCENARIO PATTERN ARGS...: the scenario through
# skarnveld 16 times, four runs at a time, with WINDOW in ARGS replaced by
# 1 to 8 ms. In so short a window the client's timers (the CPU marks, the
# stop, the guard) fall due in the same instants as its last echoes and the
# end of its loop, where their handlers race the end of the run. Every run
# must end normally with its result; in the sanitizer builds, a handler that
# ran on memory already gone is reported and fails the run.
timersDueAtTheEnd() {
    local scenario=$1 pattern=$2 i j
    shift 2
    local running=() outputs=()
    for i in $(seq 0 15); do
        local output="$work/due-$scenario-$i.out"
        "$client" "$scenario" ws "$port" "$echoPort" "${@/WINDOW/0.00$((i % 8 + 1))}" >"$output" 2>&1 &
        running+=($!)
        outputs+=("$output")
        ((${#running[@]} < 4)) && continue
        for j in "${!running[@]}"; do
            if ! wait "${running[j]}" || ! grep -Eq "$pattern" "${outputs[j]}"; then
                echo "$scenario with its timers due at the end: $(cat "${outputs[j]}")" >&2
                exit 1
            fi
        done
        running=()
        outputs=()
    done
    echo "$scenario with its timers due at the end: 16 runs ended normally"
}
timersDueAtTheEnd game 'burst_gap_ms=[0-9]' 40 WINDOW "$skvPid"
timersDueAtTheEnd throughput 'mib_s=[0-9]' 4 WINDOW "$skvPid"

# Opens them all, reads the line that says to close, closes them.
scenario idle '^open 20$' "$client" idle ws "$port" "$echoPort" 20 <<<"close"
grep -q '^closed$' <<<"$out" || { echo "idle: the bridges were not closed" >&2; exit 1; }
kill -0 "$skvPid" || { echo "skarnveld is gone" >&2; exit 1; }
