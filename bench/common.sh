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
