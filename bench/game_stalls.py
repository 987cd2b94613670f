#!/usr/bin/env python3
"""Lines up the game load's slow echoes with a scheduler trace of the whole
machine, to tell whether a burst of slow echoes was spent inside a program
or waiting for a CPU held by something else.

Record while the game load runs (as root; the slow echoes are stamped with
CLOCK_MONOTONIC, so the trace must be too):

    GAME_SLOW_LOG=/tmp/slow.txt perf record -k CLOCK_MONOTONIC -a \\
        -e sched:sched_switch -e sched:sched_wakeup -e timer:hrtimer_expire_entry -o /tmp/game.data -- \\
        build-bench/bench/bridge_client game ws PORT ECHO_PORT 250 10 PID
    perf script -i /tmp/game.data > /tmp/game.txt
    bench/game_stalls.py /tmp/game.txt /tmp/slow.txt PID,PID...

The pids (optional) are the processes of the run besides the client
(skarnveld, the echo server, the plain relay); their threads, the client
and perf count as the run's own, everything else as another's.

Prints, for the run's threads, how long they waited for a CPU after a
wake-up or a preemption; the longest on-CPU stretches of each program (work
done in one go: a heap trim or a fault storm would show here); scheduler
ticks missing on a busy CPU (the virtual CPU itself not running); and for
each burst, what held the CPUs meanwhile.
"""
import bisect
import os
import re
import sys
from collections import defaultdict

SWITCH = re.compile(r"\[(\d+)\]\s+([\d.]+):\s+sched:sched_switch:\s+prev_comm=(.*?) prev_pid=(\d+) prev_prio=\d+ "
                    r"prev_state=(\S+) ==> next_comm=(.*?) next_pid=(\d+)")
WAKEUP = re.compile(r"\[(\d+)\]\s+([\d.]+):\s+sched:sched_wakeup:\s+comm=(.*?) pid=(\d+) ")
TICK = re.compile(r"\[(\d+)\]\s+([\d.]+):\s+timer:hrtimer_expire_entry:.*function=tick_nohz_handler")
BURST_JOIN = 0.020  # slow echoes this close (by send time) belong to one burst, as in the client
BURST_MINIMUM = 10


def readProcesses(pidList):
    tids = set()
    for pid in filter(None, pidList.split(",")):
        try:
            tids.update(int(t) for t in os.listdir("/proc/%s/task" % pid))
        except OSError:
            tids.add(int(pid))
    return tids


def main():
    tracePath, slowPath = sys.argv[1], sys.argv[2]
    ownTids = readProcesses(sys.argv[3]) if len(sys.argv) > 3 else set()

    def own(comm, pid):
        return pid in ownTids or comm.startswith("bridge_client") or comm == "perf"

    intervals = defaultdict(list)  # cpu -> [(start, end, comm, pid)]
    running, woken, preempted = {}, {}, {}
    waits = []  # (from, seconds, comm, pid, cpu)
    ticks = defaultdict(list)
    for line in open(tracePath, errors="replace"):
        m = SWITCH.search(line)
        if m:
            cpu, t = int(m.group(1)), float(m.group(2))
            prevPid, state, nextComm, nextPid = int(m.group(4)), m.group(5), m.group(6), int(m.group(7))
            if cpu in running:
                start, comm, pid = running[cpu]
                intervals[cpu].append((start, t, comm, pid))
            running[cpu] = (t, nextComm, nextPid)
            if state.startswith("R"):
                preempted[prevPid] = t
            since = woken.pop(nextPid, None) or preempted.pop(nextPid, None)
            if since is not None:
                waits.append((since, t - since, nextComm, nextPid, cpu))
            continue
        m = TICK.search(line)
        if m:
            ticks[int(m.group(1))].append(float(m.group(2)))
            continue
        m = WAKEUP.search(line)
        if m:
            woken[int(m.group(4))] = float(m.group(2))
            preempted.pop(int(m.group(4)), None)

    slow = sorted((int(f[0]) / 1e9, float(f[1])) for f in (line.split() for line in open(slowPath)) if len(f) >= 2)
    bursts = []
    i = 0
    while i < len(slow):
        j = i + 1
        while j < len(slow) and slow[j][0] - slow[j - 1][0] <= BURST_JOIN:
            j += 1
        if j - i >= BURST_MINIMUM:
            bursts.append((slow[i][0], max(s + us / 1e6 for s, us in slow[i:j]), j - i))
        i = j
    first = min(iv[0][0] for iv in intervals.values())
    last = max(iv[-1][1] for iv in intervals.values())
    print("%.1f s traced, %d slow echoes, %d bursts" % (last - first, len(slow), len(bursts)))

    def name(comm, pid):
        return comm if own(comm, pid) else "other: " + comm

    print("\nwaits for a CPU (wake-up or preemption to running):")
    byName = defaultdict(list)
    for since, seconds, comm, pid, cpu in waits:
        if not comm.startswith("swapper"):  # the idle task
            byName[name(comm, pid)].append(seconds)
    for label, values in sorted(byName.items(), key=lambda kv: -len(kv[1]))[:10]:
        values.sort()
        n = len(values)
        print("  %-26s n=%7d p50=%5.0f µs p99=%6.0f µs max=%6.0f µs, over 1 ms: %d" % (
            label, n, values[n // 2] * 1e6, values[int(n * 0.99)] * 1e6, values[-1] * 1e6,
            sum(1 for v in values if v > 0.001)))

    print("\nlongest on-CPU stretches of the run's programs (ms @ s):")
    stretches = defaultdict(list)
    for cpu, spans in intervals.items():
        for s, e, comm, pid in spans:
            if own(comm, pid) and comm != "perf":
                stretches[comm].append((e - s, s))
    for comm, values in sorted(stretches.items()):
        values.sort(reverse=True)
        print("  %-16s %s" % (comm, ", ".join("%.2f@%.3f" % (d * 1e3, s) for d, s in values[:6])))

    # A busy CPU takes a tick every 4 ms (250 Hz); a longer gap while it is
    # not idle means the virtual CPU itself was not running.
    gaps = []
    for cpu, times in ticks.items():
        starts = [iv[0] for iv in intervals[cpu]]
        for a, b in zip(times, times[1:]):
            if b - a <= 0.0055:
                continue
            lo = max(bisect.bisect_right(starts, a) - 1, 0)
            hi = bisect.bisect_right(starts, b)
            if not any(iv[2].startswith("swapper") for iv in intervals[cpu][lo:hi]):
                gaps.append((a, b, cpu))
    if ticks:
        print("\nticks missed on a busy CPU (gap over 5.5 ms): %d%s" % (
            len(gaps), "" if not gaps else ", longest %.1f ms" % max((b - a) * 1e3 for a, b, c in gaps)))

    def held(a, b):
        share = defaultdict(float)
        for cpu, spans in intervals.items():
            for s, e, comm, pid in spans:
                if e > a and s < b and not comm.startswith("swapper"):
                    share[(cpu, name(comm, pid))] += min(e, b) - max(s, a)
        return share

    print("\nbursts (from 5 ms before each to its end): what held each CPU, ms")
    kinds = defaultdict(int)
    for start, end, n in bursts:
        share = held(start - 0.005, end)
        foreign = defaultdict(float)
        for (cpu, label), seconds in share.items():
            if label.startswith("other: "):
                foreign[label[7:]] += seconds
        top = max(foreign.items(), key=lambda kv: kv[1]) if foreign else ("", 0)
        kinds[top[0] if top[1] > 0.002 else "(nothing else over 2 ms)"] += 1
        tickGap = any(a < end and b > start - 0.005 for a, b, c in gaps)
        perCpu = defaultdict(list)
        for (cpu, label), seconds in sorted(share.items(), key=lambda kv: -kv[1]):
            perCpu[cpu].append("%s %.1f" % (label, seconds * 1e3))
        print("  %.3f s, %d slow over %.1f ms%s: %s" % (
            start, n, (end - start) * 1e3, ", tick missed" if tickGap else "",
            " | ".join("cpu%d %s" % (cpu, ", ".join(items[:3])) for cpu, items in sorted(perCpu.items()))))
    print("\nbursts by the largest CPU holder outside the run:")
    for label, count in sorted(kinds.items(), key=lambda kv: -kv[1]):
        print("  %-28s %d" % (label, count))


main()
