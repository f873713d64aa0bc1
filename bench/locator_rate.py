"""locator_rate.py -- how many look-ups a second Callisk answers as a locator
with 10,000 and with 100,000 learnt names, beside a minimal C UDP echo server
(build/udp_echo) on the same loopback, driven by the same load generator
(build/lookup_load) in the same run.

  scripts/in-netns.sh /usr/bin/python3 bench/locator_rate.py --build $PWD/build [--seconds 5]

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
"""

import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "pylib"))
import callisk  # noqa: E402

SIZES = (10000, 100000)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    if not callisk.isolated_netns():
        sys.exit("run inside scripts/in-netns.sh (Callisk broadcasts)")

    rows = []
    for size in SIZES:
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
    if len(rows) == 2 and rows[1][1]:
        print("  Callisk at %d names answers %.1f times fewer look-ups than at %d"
              % (rows[1][0], rows[0][1] / rows[1][1], rows[0][0]))


if __name__ == "__main__":
    main()
