"""locator_soak.py -- a locator writing through to Redis left running under a
churning population: 100,000 clients that register every 3 s, of which 10 %
leave (CTRL_DEPART) and come back 20 s later under a new client identifier
every minute, for 10 minutes. Prints, per minute, the locator's resident
memory and CPU, the keys Redis holds (least and most seen in the minute),
Redis's memory and the locator's counters; then the first and the last
minute side by side: a steady locator shows the same figures in both.

  scripts/in-netns.sh /usr/bin/python3 bench/locator_soak.py --build $PWD/build
      [--clients 100000] [--minutes 10] [--churn 10]

The locator is a headless Callisk (SDL's dummy drivers, through the test
launcher) with directory= set to a redis-server of the run's own on a
loopback port without persistence; the load comes from build/lookup_load
("register" to start with every client known, then "announce" with the
churn), each client from an address of its own in 127.16.0.0/12. Long:
run it under flock /tmp/callisk-measure.lock on a shared machine.
"""

import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "pylib"))
import callisk  # noqa: E402
from callisk import cpu_seconds, proc_status, socket_drops  # noqa: E402
from redisserver import RedisServer  # noqa: E402

SAMPLE = 5.0  # [s] between two looks


def redis_memory(r):
    info = r.command("INFO", "memory")
    m = re.search(r"used_memory:(\d+)", info or "")
    return int(m.group(1)) if m else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--clients", type=int, default=100000)
    ap.add_argument("--minutes", type=int, default=10)
    ap.add_argument("--churn", type=float, default=10.0, help="percent of the clients that leave each minute")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    if not callisk.isolated_netns():
        sys.exit("run inside scripts/in-netns.sh (Callisk broadcasts)")

    redis = RedisServer().start()
    port = callisk.free_ports(1)
    line = callisk.settings_line(port, name="Soak").rstrip("\n") + ";directory=%s\n" % redis.url
    loc = callisk.Callisk(port=port, settings=line, name="Soak", build=build)
    gen = None
    rows = []
    try:
        loc.started()
        loc.wait_log("Shared directory reachable: " + redis.url)
        target = "127.0.0.1:%d" % loc.port
        out = subprocess.run([os.path.join(build, "lookup_load"), "register", target, str(a.clients), "11"],
                             check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        print(out, flush=True)
        seconds = a.minutes * 60
        gen = subprocess.Popen([os.path.join(build, "lookup_load"), "announce", target, str(a.clients),
                                str(seconds), "11", "3", str(a.churn)], stdout=subprocess.PIPE, text=True)
        pid = loc.proc.pid
        t0 = time.monotonic()
        drops0 = socket_drops(loc.port)
        minute = {"rss": [], "keys": [], "redis": []}
        c_start = cpu_seconds(pid)
        while True:
            time.sleep(SAMPLE)
            t = time.monotonic() - t0
            minute["rss"].append(proc_status(pid, "VmRSS"))
            minute["keys"].append(redis.command("DBSIZE"))
            minute["redis"].append(redis_memory(redis))
            if t >= (len(rows) + 1) * 60 - SAMPLE / 2:
                c_end = cpu_seconds(pid)
                row = (len(rows) + 1, max(minute["rss"]), min(minute["keys"]), max(minute["keys"]),
                       max(minute["redis"]), 100.0 * (c_end - c_start) / 60, socket_drops(loc.port) - drops0)
                rows.append(row)
                print("minute %2d: locator %.1f MiB, CPU %.0f %%; Redis keys %d..%d, Redis memory %.1f MiB; "
                      "datagrams dropped at its socket so far %d"
                      % (row[0], row[1] / 1024, row[5], row[2], row[3], row[4] / 2 ** 20, row[6]), flush=True)
                minute = {"rss": [], "keys": [], "redis": []}
                c_start = c_end
            if len(rows) >= a.minutes or gen.poll() is not None:
                break
        print(gen.communicate()[0].strip())
        gen = None
    finally:
        if gen:
            gen.terminate()
            gen.communicate()
        loc.stop()
        counters = [l for l in loc.logs() if l.startswith("Shared directory")]
        loc.close()
        redis.cleanup()
    print("\n".join(counters))
    if len(rows) < 2:
        sys.exit("fewer than two minutes measured")
    first, last = rows[0], rows[-1]
    print()
    print("locator with Redis, %d clients registering every 3 s, %.0f %% leaving and coming back each minute"
          % (a.clients, a.churn))
    print("  %-34s %14s %14s %8s" % ("", "first minute", "last minute", "ratio"))
    print("  %-34s %14.1f %14.1f %8.3f" % ("locator resident memory [MiB]", first[1] / 1024, last[1] / 1024,
                                             last[1] / first[1]))
    print("  %-34s %14d %14d %8.3f" % ("Redis keys, least in the minute", first[2], last[2], last[2] / first[2]))
    print("  %-34s %14d %14d %8.3f" % ("Redis keys, most in the minute", first[3], last[3], last[3] / first[3]))
    print("  %-34s %14.1f %14.1f %8.3f" % ("Redis memory [MiB]", first[4] / 2 ** 20, last[4] / 2 ** 20,
                                             last[4] / first[4]))
    print("  %-34s %14.0f %14.0f" % ("locator CPU [% of one core]", first[5], last[5]))


if __name__ == "__main__":
    main()
