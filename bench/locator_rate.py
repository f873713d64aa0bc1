"""locator_rate.py -- how many look-ups a second Callisk answers as a locator
with 10,000, 100,000 and 1,000,000 learnt names, beside a minimal C UDP echo
server (build/udp_echo) on the same loopback, driven by the same load
generator (build/lookup_load) in the same run; then 100,000 clients that
register every 3 s while look-ups go on beside them.

  scripts/in-netns.sh /usr/bin/python3 bench/locator_rate.py --build $PWD/build [--seconds 5]
      [--sizes 10000,100000,1000000] [--clients 100000] [--farm 100000]

For each directory size a fresh Callisk starts without window or sound
(SDL's dummy drivers, through the test launcher with a settings file of its
own); lookup_load registers the names with CTRL_ANNOUNCE, each from an
address of its own (the directory keeps one name per address), then sends
CTRL_LOOKUP for random registered names from 4 sockets with 128 requests
outstanding and counts the checked CTRL_LOOKUP_REPLY answers. The echo server
is measured right before each Callisk run with the same requests (it sends
them back unchanged). Figures: replies per second, the ratio to the echo
server, and each server's CPU in % of one core over its run (warm-up second
included); a server near 100 % is the bottleneck, one well under it leaves
the load generator as the limit.

Learnt names expire 120 s after they were announced, so each run looks its
names up right after registering them.

The registration load: a fresh Callisk learns --clients names, then the
generator plays that many clients registering every 3 s (a third of them a
second, each from its own address) for --seconds, with 2,000 look-ups a
second beside them; printed are Callisk's CPU (goal: under half a
core) and the look-ups answered and lost (goal: none lost).
"""

import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "pylib"))
import callisk  # noqa: E402
from callisk import cpu_seconds, socket_drops  # noqa: E402
from redisserver import RedisServer  # noqa: E402

SIZES = (10000, 100000, 1000000)


def run(cmd):
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
    return out.strip()


def lookup(build, target, count, seconds, seed, server_pid, echo=False):
    """(replies/s, server CPU %, the generator's line)."""
    cmd = [os.path.join(build, "lookup_load"), "lookup", target, str(count), str(seconds), str(seed),
           "128", "4"] + (["echo"] if echo else [])
    c0, t0 = cpu_seconds(server_pid), time.monotonic()
    line = run(cmd)
    c1, t1 = cpu_seconds(server_pid), time.monotonic()
    m = re.search(r"rate=(\d+)/s", line)
    if not m:
        sys.exit("lookup_load said: %r" % line)
    return int(m.group(1)), 100.0 * (c1 - c0) / (t1 - t0), line


def echo_rate(build, count, seconds, seed):
    port = callisk.free_ports(1)
    p = subprocess.Popen([os.path.join(build, "udp_echo"), "127.0.0.1", str(port)],
                         stdout=subprocess.PIPE, universal_newlines=True)
    try:
        p.stdout.readline()  # "udp_echo ready PORT"
        return lookup(build, "127.0.0.1:%d" % port, count, seconds, seed, p.pid, echo=True)
    finally:
        p.terminate()
        p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--sizes", default=",".join(str(n) for n in SIZES))
    ap.add_argument("--clients", type=int, default=100000, help="0: no registration load run")
    ap.add_argument("--farm", type=int, default=100000, help="names for the Redis farm run; 0: none")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    if not callisk.isolated_netns():
        sys.exit("run inside scripts/in-netns.sh (Callisk broadcasts)")

    rows = []
    for size in [int(n) for n in a.sizes.split(",") if n]:
        seed = size  # other names for each size
        e_rate, e_cpu, e_line = echo_rate(build, size, a.seconds, seed)
        print("echo server, %d names asked: %s (server CPU %.0f %%)" % (size, e_line, e_cpu), flush=True)
        c = callisk.Callisk(name="Locator", build=build)
        try:
            c.started()
            target = "127.0.0.1:%d" % c.port
            reg = run([os.path.join(build, "lookup_load"), "register", target, str(size), str(seed)])
            print("Callisk, %d names: %s" % (size, reg), flush=True)
            took = float(re.search(r"in ([\d.]+) s", reg).group(1))
            if took + 1 + a.seconds > 115:
                print("  (registering took so long that the first names expire before the look-ups end; "
                      "look-ups of expired names count as lost)")
            c_rate, c_cpu, c_line = lookup(build, target, size, a.seconds, seed, c.proc.pid)
            print("Callisk, %d names: %s (Callisk CPU %.0f %%)" % (size, c_line, c_cpu), flush=True)
        finally:
            c.stop()
            c.close()
        rows.append((size, c_rate, c_cpu, e_rate, e_cpu))

    print()
    print("look-up replies per second (same load generator: 4 sockets, 128 outstanding, %.0f s each)" % a.seconds)
    print("  %-22s %12s %8s %14s %8s %8s" % ("", "Callisk /s", "CPU %", "echo server /s", "CPU %", "ratio"))
    for size, c_rate, c_cpu, e_rate, e_cpu in rows:
        print("  %-22s %12d %8.0f %14d %8.0f %8.3f" % ("%d registered names" % size, c_rate, c_cpu, e_rate,
                                                       e_cpu, c_rate / e_rate if e_rate else 0.0))
    for (s0, r0), (s1, r1) in zip([(r[0], r[1]) for r in rows], [(r[0], r[1]) for r in rows[1:]]):
        if r1:
            print("  Callisk at %d names answers %.2f times fewer look-ups than at %d" % (s1, r0 / r1, s0))
    if a.clients:
        sustain(build, a.clients, a.seconds)
    if a.farm:
        farm(build, a.farm, a.seconds)


def parallel_lookups(build, targets, count, seconds, seed, pids):
    """Look-ups at every target at once, one generator each: (total/s, [line], {pid: CPU %})."""
    c0, t0 = {p: cpu_seconds(p) for p in pids}, time.monotonic()
    procs = [subprocess.Popen([os.path.join(build, "lookup_load"), "lookup", t, str(count), str(seconds),
                               str(seed), "128", "4"] + extra, stdout=subprocess.PIPE,
                              universal_newlines=True)
             for t, extra in targets]
    lines = [p.communicate()[0].strip() for p in procs]
    t1 = time.monotonic()
    cpu = {p: 100.0 * (cpu_seconds(p) - c0[p]) / (t1 - t0) for p in pids}
    total = sum(int(re.search(r"rate=(\d+)/s", l).group(1)) for l in lines)
    return total, lines, cpu


def farm(build, names, seconds):
    seed = names + 11
    redis = RedisServer().start()
    url = redis.url
    locs = []
    try:
        echo = subprocess.Popen([os.path.join(build, "udp_echo"), "127.0.0.1", "0"], stdout=subprocess.PIPE,
                                universal_newlines=True)
        eport = int(echo.stdout.readline().split()[-1])
        etarget = "127.0.0.1:%d" % eport
        e1, _, ecpu1 = parallel_lookups(build, [(etarget, ["echo"])], names, seconds, seed, [echo.pid])
        e2, _, ecpu2 = parallel_lookups(build, [(etarget, ["echo"])] * 2, names, seconds, seed, [echo.pid])
        echo.terminate()
        echo.wait()
        for name in ("Loc1", "Loc2"):
            port = callisk.free_ports(1)
            line = callisk.settings_line(port, name=name).rstrip("\n") + ";directory=%s\n" % url
            c = callisk.Callisk(port=port, settings=line, name=name, build=build)
            locs.append(c)
            c.started()
            c.wait_log("Shared directory reachable: " + url)
        t1, t2 = ["127.0.0.1:%d" % c.port for c in locs]
        print("farm: %s" % run([os.path.join(build, "lookup_load"), "register", t1, str(names), str(seed)]),
              flush=True)
        time.sleep(0.5)  # the last writes through
        pids = [c.proc.pid for c in locs] + [redis.pid]
        one, l_one, cpu_one = parallel_lookups(build, [(t1, [])], names, seconds, seed, pids)
        via, l_via, cpu_via = parallel_lookups(build, [(t2, [])], names, seconds, seed, pids)
        two, l_two, cpu_two = parallel_lookups(build, [(t1, []), (t2, [])], names, seconds, seed, pids)
        for l in l_one + l_via + l_two:
            print("farm: %s" % l)
    finally:
        for c in locs:
            c.stop()
            c.close()
        redis.cleanup()
    print()
    print("farm of locators sharing one Redis, %d names registered at the first" % names)
    print("  %-44s %12s %24s %12s %8s" % ("", "look-ups/s", "CPU % loc1 / loc2 / redis", "echo /s", "ratio"))
    print("  %-44s %12d %24s %12d %8.3f" % ("one locator (answers from its own directory)", one,
                                           "%.0f / %.0f / %.0f" % tuple(cpu_one[p] for p in pids), e1,
                                           one / e1 if e1 else 0))
    print("  %-44s %12d %24s %12d %8.3f" % ("the second alone (answers each from Redis)", via,
                                           "%.0f / %.0f / %.0f" % tuple(cpu_via[p] for p in pids), e1,
                                           via / e1 if e1 else 0))
    print("  %-44s %12d %24s %12d %8.3f" % ("both at once (one generator each)", two,
                                           "%.0f / %.0f / %.0f" % tuple(cpu_two[p] for p in pids), e2,
                                           two / e2 if e2 else 0))
    print("  (echo server: one generator %.0f %% CPU, two generators %.0f %%)"
          % (ecpu1[list(ecpu1)[0]], ecpu2[list(ecpu2)[0]]))


def sustain(build, clients, seconds):
    seed = clients + 7
    c = callisk.Callisk(name="Locator", build=build)
    try:
        c.started()
        target = "127.0.0.1:%d" % c.port
        print(run([os.path.join(build, "lookup_load"), "register", target, str(clients), str(seed)]),
              flush=True)
        c0, t0, d0 = cpu_seconds(c.proc.pid), time.monotonic(), socket_drops(c.port)
        out = run([os.path.join(build, "lookup_load"), "sustain", target, str(clients), str(seconds),
                   str(seed), "16"])
        c1, t1, d1 = cpu_seconds(c.proc.pid), time.monotonic(), socket_drops(c.port)
    finally:
        c.stop()
        c.close()
    print(out)
    reg = re.search(r"registrations=(\d+) in ([\d.]+) s \((\d+)/s\)", out)
    look = re.search(r"replies=(\d+) .*rate=(\d+)/s lost=(\d+) wrong=(\d+)", out)
    print()
    print("registration load: %d clients every 3 s" % clients)
    print("  registrations sent %s/s (%s in %s s); look-ups answered %s/s, lost %s, wrong %s"
          % (reg.group(3), reg.group(1), reg.group(2), look.group(2), look.group(3), look.group(4)))
    print("  Callisk CPU %.0f %% of one core over the run, warm-up second included (goal: under 50 %%); "
          "its socket dropped %d datagrams (receive queue full)" % (100.0 * (c1 - c0) / (t1 - t0), d1 - d0))


if __name__ == "__main__":
    main()
