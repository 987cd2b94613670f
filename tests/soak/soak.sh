#!/usr/bin/env bash
# The long soak and fault scenarios, one after the other, each against a
# fresh skarnveld: churn with cuts, backpressure both ways, running out of
# descriptors and recovering, hostile input, both directions busy at once
# with the program on one processor.
#
#   tests/soak/soak.sh [BUILD_DIR] [SCENARIO...]
#
# BUILD_DIR (default build) holds skarnveld and tests/soak/soak_client
# (`make soak` builds them). Prints each scenario's figures and how long it took; runs
# them all, then exits 1 if any failed. SOAK_ARGS passes name=value changes
# to every scenario named (e.g. `tests/soak/soak.sh build churn` with
# SOAK_ARGS="bridges=5000 seed=42"); `build/tests/soak/soak_client list`
# lists them.
set -uo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
shift $(( $# > 0 ? 1 : 0 ))
scenarios=${*:-churn backpressure exhaustion hostile both_ways}
client=$build/tests/soak/soak_client
binary=$build/skarnveld
for f in "$client" "$binary"; do
    [ -x "$f" ] || { echo "no program at $f (run make soak)" >&2; exit 1; }
done

failed=()
for scenario in $scenarios; do
    start=$(date +%s%N)
    # The client bounds every wait itself; this only guards against a hang of its own.
    # shellcheck disable=SC2086
    timeout 1800 "$client" "$scenario" "$binary" ${SOAK_ARGS:-} || failed+=("$scenario")
    tenths=$(( ($(date +%s%N) - start) / 100000000 ))
    echo "  wall time: $((tenths / 10)).$((tenths % 10)) s"
    echo
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "soak: failed: ${failed[*]}"
    exit 1
fi
echo "soak: all passed"
