#!/usr/bin/env bash
# Static files: skarnveld against nginx serving the same folder on loopback,
# one after the other, with the same keep-alive load from wrk.
#
#   bench/static_bench.sh [BINARY] [SECONDS] [ROUNDS]
#
# BINARY defaults to build/skarnveld, SECONDS (per run) to 10, ROUNDS to 5:
# each round measures both servers back to back; the table shows the median
# of the rounds and the median of the per-round ratios, so that a burst of
# other work on the machine tilts neither side. The folder
# holds a small index.html and a 16 MiB game.wasm. Each server gets two
# workers (the machine's core count); wrk runs one thread beside them.
# Prints requests/s and MiB/s for both and the ratios skarnveld / nginx.
# nginx and wrk come from Debian's packages (installed here when missing
# and run as root); nothing else uses them.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=${1:-build/skarnveld}
seconds=${2:-10}
rounds=${3:-5}
[ -x "$binary" ] || { echo "no program at $binary (build it first)" >&2; exit 1; }

missing=""
command -v wrk >/dev/null || missing="$missing wrk"
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing="$missing nginx"
if [ -n "$missing" ]; then
    if [ "$(id -u)" = 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
    else
        echo "missing:$missing (apt-get install$missing)" >&2
        exit 1
    fi
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)

source "$(dirname "$0")/common.sh" bench
chmod 755 "$work"

www="$work/www"
mkdir -p "$www"
chmod 755 "$www"
# A page of the size a small game's index.html has.
{
    echo '<!doctype html><html><head><meta charset="utf-8"><title>game</title></head><body>'
    for i in $(seq 1 20); do echo "<p>line $i of the page that loads the game module and its assets</p>"; done
    echo '<script type="module" src="game.js"></script></body></html>'
} > "$www/index.html"
head -c $((16 * 1024 * 1024)) /dev/urandom > "$www/game.wasm"
chmod 644 "$www"/*

# skarnveld on a free port.
"$binary" -listen 127.0.0.1 -port 0 -www "$www" >"$work/skarnveld.out" 2>"$work/skarnveld.err" &
pids+=($!)
port=$(waitForLine "$work/skarnveld.err" 's/.*relay on :\([0-9]*\).*/\1/p' skarnveld) || exit 1

# nginx with the distribution's file-serving settings (sendfile, tcp_nopush),
# no access log (skarnveld keeps none either), two workers. Its port lies
# below the ephemeral range, where client connections cannot hold it; a few
# tries cover one that another program listens on.
startNginx() {
    cat > "$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
user nobody nogroup;
events { worker_connections 1024; }
http {
    include /etc/nginx/mime.types;
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$nginxPort;
        root $www;
        index index.html;
    }
}
CONF
    "$nginx" -c "$work/nginx.conf" -p "$work" 2>>"$work/nginx.err" &
    nginxPid=$!
    for _ in $(seq 1 50); do
        curl -s -o /dev/null "http://127.0.0.1:$nginxPort/" 2>/dev/null && return 0
        kill -0 "$nginxPid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
started=""
for _ in 1 2 3 4 5; do
    nginxPort=$((20000 + RANDOM % 10000))
    if startNginx; then
        started=yes
        pids+=("$nginxPid")
        break
    fi
    kill "$nginxPid" 2>/dev/null || true
done
[ -n "$started" ] || { echo "nginx did not start" >&2; cat "$work/nginx.err" >&2; exit 1; }

# Both must serve the same bytes before they are compared.
for p in "$port" "$nginxPort"; do
    curl -s "http://127.0.0.1:$p/game.wasm" | cmp -s - "$www/game.wasm" ||
        { echo "port $p does not serve game.wasm correctly" >&2; exit 1; }
done

# wrk's "Requests/sec:" and "Transfer/sec:" lines as "requests MiB".
measure() {
    local url=$1 connections=$2
    wrk -t1 -c"$connections" -d"${seconds}s" "$url" | awk '
        /^Requests\/sec:/ { rps = $2 }
        /^Transfer\/sec:/ {
            v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", v)
            if (unit == "GB") v *= 1024; else if (unit == "KB") v /= 1024; else if (unit == "B") v /= 1048576
            mib = v
        }
        END { printf "%.0f %.1f\n", rps, mib }'
}

# The median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-32s %12s %12s %12s %12s %8s %8s\n' "load" "skv req/s" "nginx req/s" "skv MiB/s" "nginx MiB/s" "req" "MiB/s"
row() {
    local name=$1 path=$2 connections=$3
    : >"$work/s.txt"
    : >"$work/n.txt"
    for _ in $(seq 1 "$rounds"); do
        measure "http://127.0.0.1:$port$path" "$connections" >>"$work/s.txt"
        measure "http://127.0.0.1:$nginxPort$path" "$connections" >>"$work/n.txt"
    done
    # Each round runs both back to back, so its ratio compares like with
    # like; the median round ratio shrugs off a burst of other work.
    paste -d' ' "$work/s.txt" "$work/n.txt" >"$work/pairs.txt"
    local sRps nRps sMib nMib rRps rMib
    sRps=$(cut -d' ' -f1 "$work/s.txt" | median)
    nRps=$(cut -d' ' -f1 "$work/n.txt" | median)
    sMib=$(cut -d' ' -f2 "$work/s.txt" | median)
    nMib=$(cut -d' ' -f2 "$work/n.txt" | median)
    rRps=$(awk '{ print $1 / $3 }' "$work/pairs.txt" | median)
    rMib=$(awk '{ print $2 / $4 }' "$work/pairs.txt" | median)
    printf '%-32s %12.0f %12.0f %12.1f %12.1f %8.2f %8.2f\n' "$name" "$sRps" "$nRps" "$sMib" "$nMib" "$rRps" "$rMib"
    echo "    rounds (skarnveld/nginx req/s): $(awk '{ printf "%.0f/%.0f ", $1, $3 }' "$work/pairs.txt")"
}
row "index.html, 16 connections" / 16
row "16 MiB game.wasm, 4 connections" /game.wasm 4
