# Sourced by the benchmark scripts: a scratch folder and the processes a run
# starts (append their pids to `pids`), both gone when the script exits.
work=$(mktemp -d "/tmp/skarnveld-$1-XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# waitForLine FILE SED-EXPRESSION WHAT: the text the sed expression prints
# from FILE, once there is some, within 5 s; fails otherwise.
waitForLine() {
    local found=""
    for _ in $(seq 1 50); do
        found=$(sed -n "$2" "$1")
        [ -n "$found" ] && { echo "$found"; return; }
        sleep 0.1
    done
    echo "$3 did not start" >&2
    cat "${1%.*}.err" >&2 2>/dev/null
    return 1
}
