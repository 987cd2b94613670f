#!/usr/bin/env bash
# Bridges: skarnveld relaying to a TCP echo server, against the same load
# client talking to that echo server directly (raw TCP) and through a plain
# TCP-to-TCP relay, in the same run.
#
#   bench/bridge_bench.sh [BUILD_DIR] [ROUNDS] [SECONDS] [IDLE_BRIDGES]
#
# BUILD_DIR (default build-bench) holds skarnveld, bench/bridge_client and
# bench/echo_server, built in Release (`make bench` builds them). Every
# round runs each scenario through the bridge and then directly, back to
# back; the table shows medians, min–max and the median of the per-round
# ratios. SECONDS is the length of each throughput run (latency and set-up
# runs take 3 s). The game load runs GAME_SECONDS (default 10) at 250 and
# 500 bridges. IDLE_BRIDGES (default 10000) bridges are then opened on a
# fresh skarnveld to measure memory per bridge.
#
# BENCH_OLD=/path/to/skarnveld names an older build, run beside the new one:
# its throughput, CPU and set-up are measured in the same rounds and shown
# in a column of their own, with the ratio new / old.
#
# Prints the table and writes it into docs/PERFORMANCE.md between the
# bridge-bench markers. While working on one figure, SCENARIOS picks a
# subset ("throughput latency setup idle" is the whole run); a subset prints
# its raw lines and leaves the document alone.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
rounds=${2:-5}
seconds=${3:-5}
idleBridges=${4:-10000}
shortSeconds=3
gameSeconds=${GAME_SECONDS:-10}
oldBinary=${BENCH_OLD:-}
allScenarios="throughput latency setup game idle"
scenarios=${SCENARIOS:-$allScenarios}
wants() { [[ " $scenarios " == *" $1 "* ]]; }
client=$build/bench/bridge_client
echoServer=$build/bench/echo_server
binary=$build/skarnveld
for f in "$client" "$echoServer" "$binary"; do
    [ -x "$f" ] || { echo "no program at $f (run make bench)" >&2; exit 1; }
done
[ -z "$oldBinary" ] || [ -x "$oldBinary" ] || { echo "no old build at $oldBinary" >&2; exit 1; }
command="bench/bridge_bench.sh $build $rounds $seconds $idleBridges"
[ -z "$oldBinary" ] || command="BENCH_OLD=$oldBinary $command"

source "$(dirname "$0")/common.sh" bridge-bench

# Each bridge holds two descriptors in skarnveld; ask for room for all of
# them, as far as the hard limit lets an unprivileged raise go.
wanted=$((2 * idleBridges + 64 > 1024 ? 2 * idleBridges + 64 : 1024))  # the 64-bridge runs need room too
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$wanted" ]; then
    # Raising the hard limit needs CAP_SYS_RESOURCE; try, else keep it.
    if prlimit --pid $$ --nofile="$wanted:$wanted" 2>/dev/null; then hard=$wanted; fi
fi
if [ "$hard" = unlimited ] || [ "$hard" -ge "$wanted" ]; then ulimit -n "$wanted"; else ulimit -n "$hard"; fi
fileLimit=$(ulimit -n)

"$echoServer" "$(nproc)" >"$work/echo.out" 2>"$work/echo.err" &
echoPid=$!
pids+=("$echoPid")

# skarnveld on a free port, the bridge route only.
startSkarnveld() {
    "$binary" -listen 127.0.0.1 -port 0 -www off >"$work/skarnveld.out" 2>"$work/skarnveld.err" &
    skvPid=$!
    pids+=("$skvPid")
    port=$(waitForLine "$work/skarnveld.err" 's/.*relay on :\([0-9]*\).*/\1/p' skarnveld) || exit 1
}
startSkarnveld
if [ -n "$oldBinary" ]; then
    "$oldBinary" -listen 127.0.0.1 -port 0 -www off >"$work/old.out" 2>"$work/old.err" &
    oldPid=$!
    pids+=("$oldPid")
    oldPort=$(waitForLine "$work/old.err" 's/.*relay on :\([0-9]*\).*/\1/p' "old skarnveld") || exit 1
fi
echoPort=$(waitForLine "$work/echo.out" 's/^port \([0-9]*\)$/\1/p' "echo server") || exit 1

# The plainest relay, TCP to TCP, for the cost of any process in the middle.
"$echoServer" "$(nproc)" forward "$echoPort" >"$work/relay.out" 2>"$work/relay.err" &
relayPid=$!
pids+=("$relayPid")
relayPort=$(waitForLine "$work/relay.out" 's/^port \([0-9]*\)$/\1/p' "plain relay") || exit 1

# Lines "scenario mode round key=value..." for the report.
results="$work/results.txt"
: >"$results"
run() {
    local name=$1 mode=$2 round=$3
    shift 3
    local out
    out=$(timeout $((60 + gameSeconds)) "$client" "$@") || { echo "$name ($mode) failed" >&2; exit 1; }
    echo "$name $mode $round $out" >>"$results"
    echo "  $name $mode: $out"
}

for round in $(seq 1 "$rounds"); do
    echo "round $round of $rounds"
    for conns in 1 8 64; do
        wants throughput || break
        run "throughput-$conns" ws "$round" throughput ws "$port" "$echoPort" "$conns" "$seconds" "$skvPid"
        run "throughput-$conns" tcp "$round" throughput tcp "$port" "$echoPort" "$conns" "$seconds" "$echoPid"
        run "throughput-$conns" relay "$round" throughput tcp "$port" "$relayPort" "$conns" "$seconds" "$relayPid"
        [ -z "$oldBinary" ] ||
            run "throughput-$conns" old "$round" throughput ws "$oldPort" "$echoPort" "$conns" "$seconds" "$oldPid"
    done
    if wants latency; then
        run latency ws "$round" latency ws "$port" "$echoPort" "$shortSeconds"
        run latency tcp "$round" latency tcp "$port" "$echoPort" "$shortSeconds"
        run latency relay "$round" latency tcp "$port" "$relayPort" "$shortSeconds"
    fi
    for parallel in 1 4; do
        wants setup || break
        run "setup-$parallel" ws "$round" setup ws "$port" "$echoPort" "$parallel" "$shortSeconds"
        run "setup-$parallel" tcp "$round" setup tcp "$port" "$echoPort" "$parallel" "$shortSeconds"
        [ -z "$oldBinary" ] || run "setup-$parallel" old "$round" setup ws "$oldPort" "$echoPort" "$parallel" "$shortSeconds"
    done
    # Players: 64-byte messages 20 times a second on every bridge.
    for bridges in 250 500; do
        wants game || break
        run "game-$bridges" ws "$round" game ws "$port" "$echoPort" "$bridges" "$gameSeconds" "$skvPid"
        run "game-$bridges" tcp "$round" game tcp "$port" "$echoPort" "$bridges" "$gameSeconds" "$echoPid"
        run "game-$bridges" relay "$round" game tcp "$port" "$relayPort" "$bridges" "$gameSeconds" "$relayPid"
    done
done

# Idle bridges on a fresh skarnveld: its resident memory settled after a
# few bridges, with all of them open, and a while after they all closed.
measureIdle() {
    kill "$skvPid" 2>/dev/null || true
    wait "$skvPid" 2>/dev/null || true
    if [ -n "$oldBinary" ]; then kill "$oldPid" 2>/dev/null || true; fi
    startSkarnveld
    rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$skvPid/status"; }
    fds() { ls "/proc/$skvPid/fd" | wc -l; }
    timeout 30 "$client" setup ws "$port" "$echoPort" 1 1 >/dev/null
    sleep 1
    rssIdle=$(rss)
    mkfifo "$work/idle.in"
    timeout 300 "$client" idle ws "$port" "$echoPort" "$idleBridges" <"$work/idle.in" >"$work/idle.out" &
    idleClient=$!
    pids+=("$idleClient")
    exec 3>"$work/idle.in"
    opened=""
    for _ in $(seq 1 2400); do
        opened=$(sed -n 's/^open \([0-9]*\).*/\1/p' "$work/idle.out")
        [ -n "$opened" ] && break
        kill -0 "$idleClient" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$opened" ] || { echo "idle client did not report" >&2; exit 1; }
    idleError=$(sed -n 's/^open [0-9]* error=\(.*\)$/\1/p' "$work/idle.out" | tr ' ' '-')
    sleep 1
    rssOpen=$(rss)
    fdsOpen=$(fds)
    skvLimit=$(awk '/^Max open files/ { print $4 }' "/proc/$skvPid/limits")
    skvErrors=$(grep -c -i "too many open files" "$work/skarnveld.err" || true)
    echo go >&3
    exec 3>&-
    wait "$idleClient" 2>/dev/null || true
    sleep 3
    rssClosed=$(rss)
    fdsClosed=$(fds)
    echo "idle $opened bridges: RSS ${rssIdle} -> ${rssOpen} -> ${rssClosed} KiB"
    {
        echo "idle ws 1 opened=$opened asked=$idleBridges rss_idle_kib=$rssIdle rss_open_kib=$rssOpen" \
            "rss_closed_kib=$rssClosed fds_open=$fdsOpen fds_closed=$fdsClosed fd_limit=$skvLimit" \
            "emfile_lines=$skvErrors error=${idleError:-none}"
    } >>"$results"
}
if wants idle; then measureIdle; fi
[ "$scenarios" = "$allScenarios" ] || exit 0  # a subset leaves the document alone

cpuModel=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
machine="$(nproc) cores, ${cpuModel:-unknown CPU}, Linux $(uname -r)"
python3 bench/bridge_report.py "$results" docs/PERFORMANCE.md "$command" "$machine" "$(date -u '+%Y-%m-%d %H:%M UTC')"
