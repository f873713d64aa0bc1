"""relay_rate.py -- what relaying calls costs a locator: CPU of one core and
the delay it adds, for 100 calls at once (10 voice datagrams a second each
way), beside the same locator idle and the same calls sent straight.

  scripts/in-netns.sh flock /tmp/callisk-measure.lock /usr/bin/python3 bench/relay_rate.py \\
      --build $PWD/build [--calls 100] [--seconds 20] [--rate 10]

One Callisk starts as the locator without window or sound (SDL's dummy
drivers, through the test launcher). In one run:
  idle    the locator's CPU over --seconds with nothing to do;
  direct  build/relay_load sends the calls' datagrams straight between
          their two ends (loopback): the delay of the path without a relay;
  relay   build/relay_load registers both ends of every call, asks the
          locator for a relay for each, binds both ends, and sends the same
          traffic through the relays; the locator's CPU over the traffic.
Printed: CPU in % of one core (idle and relaying), the delays (median, 90th
and 99th percentile) of both paths, the added delay at the median, the
datagrams lost, and the goals (<= 10 % of a core, <= 2 ms added at the
median). Goals are printed beside the figures, never asserted.
"""
import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "pylib"))
import callisk  # noqa: E402
from callisk import Callisk, cpu_seconds, free_ports, refuse_outside_netns, settings_line  # noqa: E402


def load(build, mode, target, calls, seconds, rate, pid):
    """Runs relay_load; returns (its result line as a dict, the locator's CPU
    seconds over the traffic)."""
    p = subprocess.Popen([os.path.join(build, "relay_load"), mode, target, str(calls), str(seconds), str(rate)],
                         stdout=subprocess.PIPE, universal_newlines=True)
    line = p.stdout.readline()
    if line.strip() != "traffic":
        p.wait()
        raise SystemExit("relay_load %s did not start its traffic: %r" % (mode, line))
    c0, t0 = cpu_seconds(pid), time.monotonic()
    out = p.stdout.read()
    c1, t1 = cpu_seconds(pid), time.monotonic()
    if p.wait() != 0:
        raise SystemExit("relay_load %s failed" % mode)
    fields = dict(re.findall(r"(\w+)=([\d.]+)", out))
    return {k: float(v) for k, v in fields.items()}, (c1 - c0) / (t1 - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    ap.add_argument("--calls", type=int, default=100)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--rate", type=int, default=10, help="datagrams a second per direction of a call")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    callisk.BUILD = args.build
    if refuse_outside_netns():
        return 2
    port = free_ports(1)
    loc = Callisk(settings_line(port, name="locator"), label="locator", build=args.build)
    try:
        loc.started()
        pid = loc.proc.pid
        time.sleep(1.0)
        c0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(args.seconds)
        idle = (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
        target = "127.0.0.1:%d" % port
        direct, _ = load(args.build, "direct", target, args.calls, args.seconds, args.rate, pid)
        relayed, busy = load(args.build, "relay", target, args.calls, args.seconds, args.rate, pid)
    finally:
        loc.close()

    dg = 2 * args.calls * args.rate
    print("relay benchmark: %d calls, %d datagrams a second each way (%d a second through the locator), %.0f s"
          % (args.calls, args.rate, dg, args.seconds))
    print("%-32s %10s %10s %10s %10s" % ("", "median", "p90", "p99", "lost"))
    for what, r in (("delay straight [us]", direct), ("delay through the relay [us]", relayed)):
        print("%-32s %10.1f %10.1f %10.1f %10d" % (what, r["median_us"], r["p90_us"], r["p99_us"], r["lost"]))
    added = (relayed["median_us"] - direct["median_us"]) / 1000.0
    print("added delay at the median: %.3f ms (goal <= 2 ms)" % added)
    print("locator CPU: idle %.2f %% of a core, relaying %.2f %% (goal <= 10 %%); %.1f us of CPU per relayed "
          "datagram" % (100 * idle, 100 * busy, 1e6 * (busy - idle) / dg if dg else 0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
