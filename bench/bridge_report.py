#!/usr/bin/env python3
"""Turns bridge_bench.sh's raw results into a markdown table, prints it and
writes it into the performance document between the bridge-bench markers.

    bridge_report.py RESULTS DOC COMMAND MACHINE DATE
"""
import statistics
import sys

BEGIN = "<!-- bridge-bench:begin -->"
END = "<!-- bridge-bench:end -->"


def load(path):
    runs = {}
    for line in open(path, encoding="utf-8"):
        parts = line.split()
        if len(parts) < 3:
            continue
        name, mode, round_ = parts[0], parts[1], int(parts[2])
        values = {}
        for item in parts[3:]:
            key, _, value = item.partition("=")
            try:
                values[key] = float(value)
            except ValueError:
                values[key] = value
        runs.setdefault((name, mode), {})[round_] = values
    return runs


def spread(values, digits):
    fmt = "{:.%df}" % digits
    return "%s (%s–%s)" % (fmt.format(statistics.median(values)), fmt.format(min(values)), fmt.format(max(values)))


MODES = (("ws", "skarnveld"), ("tcp", "raw TCP"), ("relay", "plain relay"))


def gameSummary(runs):
    """Slow echoes of the game load: how often they came in bursts, per mode."""
    lines = []
    for bridges in (250, 500):
        name = "game-%d" % bridges
        if not runs.get((name, "ws")):
            continue
        if not lines:
            first = next(iter(runs[(name, "ws")].values()))
            lines += [
                "",
                "Game load: each bridge echoes a 64-byte message 20 times a second, sends staggered over "
                "the first 50 ms; %.0f s timed (%d windows of 100 ms) after 1 s of warm-up, every round trip from "
                "send to the echo's last byte. A slow echo takes over %.0f µs; a burst is at least 10 slow echoes "
                "less than 20 ms apart (by send time). Medians of the rounds, min–max in brackets." % (
                    first["windows"] / 10, first["windows"], first["slow_us"]),
                "",
                "| bridges | path | max µs | slow echoes | 100 ms windows with ≥ 10 slow | bursts | "
                "largest burst (echoes) | longest burst ms | median spacing of bursts ms | CPU % of the middle |",
                "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
            ]
        for mode, label in MODES:
            rounds = runs.get((name, mode), {})
            if not rounds:
                continue
            values = list(rounds.values())

            def cell(key, digits=0):
                return spread([v[key] for v in values], digits)

            gaps = [v["burst_gap_ms"] for v in values if v["bursts"] >= 2]
            gapText = spread(gaps, 0) if gaps else "–"
            cpuText = cell("cpu_pct", 1) if mode != "tcp" else "– (echo server %s)" % cell("cpu_pct", 1)
            lines.append("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                bridges, label, cell("max_us"), cell("slow"), cell("burst_windows"), cell("bursts"),
                cell("burst_max_echoes"), cell("burst_max_ms", 1), gapText, cpuText))
    return lines


def main():
    results, doc, command, machine, date = sys.argv[1:6]
    runs = load(results)
    rows = []
    # A column for an older build measured in the same rounds (BENCH_OLD).
    withOld = any(mode == "old" for _, mode in runs)

    # `against` names what the target is a ratio to: raw TCP, the plain relay
    # or the old build, each measured in the same rounds.
    def row(label, measure, name, key, digits, target=None, higherBetter=True, baselineKey=None, against="raw"):
        ws = runs.get((name, "ws"), {})
        tcp = runs.get((name, "tcp"), {})
        relay = runs.get((name, "relay"), {})
        rounds = sorted(set(ws) & set(tcp))
        if not rounds:
            return
        wsValues = [ws[r][key] for r in rounds]
        tcpValues = [tcp[r][baselineKey or key] for r in rounds]
        relayRounds = [r for r in rounds if r in relay]
        relayText = spread([relay[r][key] for r in relayRounds], digits) if relayRounds else "–"

        def ratioOf(other, keys):
            ratios = [ws[r][key] / other[r][key] for r in keys if other[r][key] > 0]
            if not ratios:
                return None, "–"
            ratio = statistics.median(ratios)
            return ratio, "%.2f× (%.2f–%.2f)" % (ratio, min(ratios), max(ratios))

        relayRatioText = ratioOf(relay, relayRounds)[1] if relayRounds else "–"
        old = runs.get((name, "old"), {})
        oldRounds = [r for r in rounds if r in old]
        oldText = spread([old[r][key] for r in oldRounds], digits) if oldRounds else "–"
        oldRatioText = ratioOf(old, oldRounds)[1] if oldRounds else "–"
        if baselineKey is None:
            value, ratioText = ratioOf(tcp, rounds)
        else:
            ratioText = "–"
            value = statistics.median(wsValues)
        if against == "relay":
            value = ratioOf(relay, relayRounds)[0] if relayRounds else None
        elif against == "old":
            value = ratioOf(old, oldRounds)[0] if oldRounds else None
        verdict = ""
        if target is not None and value is not None:
            ok = value > target if higherBetter == "strictly" else value >= target if higherBetter else value <= target
            sign = ">" if higherBetter == "strictly" else "≥" if higherBetter else "≤"
            basis = {"raw": "", "relay": " × plain relay", "old": " × old build"}[against]
            verdict = "%s %s%s: %s" % (sign, target, basis, "met" if ok else "**missed**")
        cells = [label, measure, spread(wsValues, digits), spread(tcpValues, digits), relayText, ratioText,
                 relayRatioText]
        if withOld:
            cells += [oldText, oldRatioText]
        rows.append("| %s |" % " | ".join(cells + [verdict]))

    for conns in (1, 8, 64):
        name = "throughput-%d" % conns
        row("throughput, %d bridge%s" % (conns, "" if conns == 1 else "s"), "MiB/s echoed", name, "mib_s", 1, 1.0,
            higherBetter="strictly", against="relay")
    for conns in (1, 8, 64):
        name = "throughput-%d" % conns
        row("CPU, %d bridge%s" % (conns, "" if conns == 1 else "s"),
            "CPU-s per GiB echoed (skarnveld; raw: echo server; relay: itself)", name, "cpu_s_per_gib", 3,
            0.7 if withOld else None, higherBetter=False, baselineKey="cpu_s_per_gib", against="old")
    row("round trip, 64 B", "p50 µs", "latency", "p50_us", 1, 2.1, higherBetter=False)
    row("round trip, 64 B", "p99 µs", "latency", "p99_us", 1, 2.3, higherBetter=False)
    row("round trip, 64 B", "p99.9 µs", "latency", "p999_us", 1)
    for parallel in (1, 4):
        name = "setup-%d" % parallel
        label = "set-up, %s" % ("one at a time" if parallel == 1 else "%d in parallel" % parallel)
        row(label, "per second", name, "per_s", 0, 0.45)
        row(label, "p50 µs", name, "p50_us", 1)
        row(label, "p99 µs", name, "p99_us", 1)
    for bridges in (250, 500):
        name = "game-%d" % bridges
        label = "game load, %d bridges" % bridges
        row(label, "p50 µs", name, "p50_us", 1)
        row(label, "p99 µs", name, "p99_us", 1)
        row(label, "p99.9 µs", name, "p999_us", 1, 3.0, higherBetter=False)

    rounds = len(runs.get(("latency", "ws"), {}))
    lines = [
        "Run of %s on %s." % (date, machine),
        "",
        "    " + command,
        "",
        "Medians of %d rounds, min–max in brackets; ratios are skarnveld / raw TCP and "
        "skarnveld / plain relay per round (median and range of the rounds). The plain relay "
        "(`bench/echo_server 2 forward PORT`) forwards TCP to TCP with a 64 KiB buffer per "
        "direction and no framing: what any process in the middle costs on this machine." % rounds,
        "",
        "| scenario | measure | skarnveld | raw TCP | plain relay | ratio to raw | ratio to plain relay%s | target |"
        % (" | old build | new / old" if withOld else ""),
        "|---|---|---:|---:|---:|---:|---:|%s---|" % ("---:|---:|" if withOld else ""),
    ] + rows
    if withOld:
        lines += ["", "The old build (`BENCH_OLD` in the command) ran the throughput and set-up scenarios in "
                  "the same rounds, beside this one; new / old is skarnveld / old build per round."]
    lines += gameSummary(runs)

    idle = runs.get(("idle", "ws"), {}).get(1)
    if idle:
        opened = int(idle["opened"])
        asked = int(idle["asked"])
        before, peak, after = idle["rss_idle_kib"], idle["rss_open_kib"], idle["rss_closed_kib"]
        perBridge = (peak - before) / opened if opened else 0
        back = (after - before) / before * 100 if before else 0
        lines += [
            "",
            "Idle bridges (fresh skarnveld, each bridge checked by a 1-byte echo):",
            "",
            "| measure | value | target |",
            "|---|---:|---|",
            "| bridges open | %d of %d asked | 10000 |" % (opened, asked),
            "| RSS idle → all open → 3 s after close | %d → %d → %d KiB | |" % (before, peak, after),
            "| RSS growth per bridge | %.1f KiB | ≤ 9 KiB: %s |" % (perBridge, "met" if perBridge <= 9 else "**missed**"),
            "| RSS after close vs idle | %+.0f %% | within 10 %%: %s |" % (back, "met" if abs(back) <= 10 else "**missed**"),
            "| skarnveld descriptors open / limit | %d / %d | |" % (int(idle["fds_open"]), int(idle["fd_limit"])),
        ]
        if opened < asked:
            lines.append("")
            lines.append("Stopped at %d bridges (%s): skarnveld's descriptor limit is %d, two per bridge; "
                         "skarnveld logged %d \"too many open files\" lines." % (
                             opened, str(idle["error"]).replace("-", " "), int(idle["fd_limit"]), int(idle["emfile_lines"])))

    table = "\n".join(lines)
    print()
    print(table)

    text = open(doc, encoding="utf-8").read()
    block = BEGIN + "\n" + table + "\n" + END
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        tail = rest.split(END, 1)[1]
        text = head + block + tail
    else:
        text = text.rstrip("\n") + "\n\n## Bridge\n\n" + block + "\n"
    open(doc, "w", encoding="utf-8").write(text)


main()
