"""idle_wakeups.py -- what an idle Callisk costs: wake-ups per second of each
of its threads (voluntary context switches over 10 s, from /proc) and CPU
time, beside a reference thread in this script that waits on a UDP socket
with a 1 ms select() in a loop (the polling wait the receive worker no longer
uses), measured over the same 10 s.

  scripts/in-netns.sh python3 bench/idle_wakeups.py --build build [--seconds 10] [--x11]

With --x11 the window opens on a virtual display (Xvfb) instead of SDL's
dummy video driver, whose event wait polls every millisecond.
"""

import argparse
import os
import subprocess
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "proc"))
import ckproc  # noqa: E402


def switches(pid):
    """{thread name: voluntary context switches} of every thread of pid."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s" % (pid, tid)
        try:
            with open(base + "/comm") as f:
                name = f.read().strip()
            with open(base + "/status") as f:
                vol = [l for l in f if l.startswith("voluntary_ctxt_switches")][0]
        except OSError:
            continue
        key = name if name not in out else "%s/%s" % (name, tid)
        out[key] = int(vol.split()[1])
    return out


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def polling_reference(stop, tid_box):
    tid_box.append(threading.get_native_id())
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    while not stop.is_set():
        select.select([s], [], [], 0.001)
    s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--x11", action="store_true")
    a = ap.parse_args()
    ckproc.BUILD = a.build
    if not ckproc.isolated_netns():
        sys.exit("run inside scripts/in-netns.sh (Callisk broadcasts)")

    xvfb, env = None, {}
    if a.x11:
        n = 90
        while os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
            n += 1
        xvfb = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(50):
            if os.path.exists("/tmp/.X11-unix/X%d" % n):
                break
            time.sleep(0.1)
        env = {"DISPLAY": ":%d" % n, "SDL_VIDEODRIVER": "x11"}
    c = ckproc.Callisk(name="Idle", env=env)
    try:
        c.started()
        time.sleep(1.0)
        stop = threading.Event()
        tid = []
        ref = threading.Thread(target=polling_reference, args=(stop, tid))
        ref.start()
        time.sleep(0.2)
        me = os.getpid()
        ref_path = "/proc/%d/task/%d/status" % (me, tid[0])

        def ref_count():
            with open(ref_path) as f:
                return int([l for l in f if l.startswith("voluntary_ctxt_switches")][0].split()[1])

        before, ref0, cpu0 = switches(c.proc.pid), ref_count(), cpu_seconds(c.proc.pid)
        t0 = time.time()
        time.sleep(a.seconds)
        after, ref1, cpu1 = switches(c.proc.pid), ref_count(), cpu_seconds(c.proc.pid)
        dt = time.time() - t0
        stop.set()
        ref.join()

        print("idle Callisk (%s video) over %.1f s (wake-ups = voluntary context switches per second)"
              % ("X11" if a.x11 else "dummy", dt))
        for name in sorted(after):
            if name in before:
                print("  %-16s %8.1f /s" % (name, (after[name] - before[name]) / dt))
        print("  %-16s %8.1f /s   (reference: select() with 1 ms time-out, same period)"
              % ("1ms-poll", (ref1 - ref0) / dt))
        print("  process CPU      %8.2f %%" % (100.0 * (cpu1 - cpu0) / dt))
    finally:
        c.stop()
        c.cleanup()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    main()
