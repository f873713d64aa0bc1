"""idle_wakeups.py -- what an idle Callisk costs (no call; capture runs, as it
always does): for each of its threads, by name, the wake-ups per second
(voluntary context switches, from /proc) and the CPU time in % of one core
(/proc/.../schedstat, nanoseconds); the process's total in % of a core; and,
measured over the same seconds in this script, a reference thread that waits
on a UDP socket with a 1 ms select() in a loop (the polling wait the receive
worker does not use).

  scripts/in-netns.sh /usr/bin/python3 bench/idle_wakeups.py --build $PWD/build [--seconds 10] [--x11]
      [--pulse [--server pulseaudio|pipewire|both]]

Without --x11 SDL's dummy video driver stands in for the window, as on a
server that runs Callisk as a locator; the event loop then looks for events
ten times a second. With --x11 the window opens on a virtual display (Xvfb),
as on a desktop. Sound uses SDL's dummy driver (silence captured, playback
discarded), whose threads sleep one device period at a time like a real
device's; with --pulse it goes through SDL's PulseAudio driver to a headless
sound server this script starts (null sinks as microphone and loudspeaker):
PulseAudio, or PipeWire with its PulseAudio service (pipewire, wireplumber,
pipewire-pulse), as --server says (default: the one sound_server() picks,
CALLISK_SOUND_SERVER or PulseAudio where it is installed). The server's own
CPU over the same seconds, per process and thread, is printed beside
Callisk's, since that is work done on Callisk's behalf. With --server both
the same run measures one and then the other, each with a Callisk of its
own, and ends with the two side by side.

Goals printed beside the figures: under 1 % of a core in all (with --pulse:
Callisk and the server together; the aim on a sound server is under 0.5 %),
the receive worker (ck-recv) under 20 wake-ups a second.
"""

import argparse
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "pylib"))
import callisk  # noqa: E402
import soundserver  # noqa: E402

# What each thread of the process is, for the table.
ROLES = {
    "launch-cmd": "test launcher's command reader (not Callisk)",
    "ck-recv": "receive worker",
    "ck-periodic": "periodic worker",
    "ck-call": "call worker: call attempts, one at a time",
    "ck-capture": "capture: cuts 100 ms buffers, converts",
    "ck-playback": "playback notices",
    "SDLAudioC": "SDL capture device thread",
    "SDLAudioP": "SDL playback device thread",
    "PulseHotplug": "SDL's PulseAudio device-list thread",
    "llvmpipe": "Mesa software renderer (X11 only)",
    "callisk:disk$": "Mesa shader cache (X11 only)",
}


def role(name, tid, pid):
    if tid == pid:
        return "main thread: window events, drawing"
    if name == "callisk-launch":
        return "unnamed (SDL's or a library's helper thread)"
    for k, v in ROLES.items():
        if name.startswith(k):
            return v
    return ""


def task_stats(pid, tid):
    """(name, voluntary switches, CPU nanoseconds) of one thread, or None."""
    base = "/proc/%d/task/%d" % (pid, tid)
    try:
        with open(base + "/comm") as f:
            name = f.read().strip()
        with open(base + "/status") as f:
            vol = int([l for l in f if l.startswith("voluntary_ctxt_switches")][0].split()[1])
        with open(base + "/schedstat") as f:
            ns = int(f.read().split()[0])
    except (OSError, IndexError):
        return None
    return name, vol, ns


def snapshot(pid):
    """{tid: (name, voluntary switches, CPU ns)} of every thread of pid."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        s = task_stats(pid, int(tid))
        if s:
            out[int(tid)] = s
    return out


def polling_reference(stop, tid_box):
    tid_box.append(threading.get_native_id())
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    while not stop.is_set():
        select.select([s], [], [], 0.001)
    s.close()


def server_role(tid, pid):
    """What a server thread is, as far as /proc tells: the process's main
    loop, or a real-time thread (the graph's or a stream's data loop)."""
    if tid == pid:
        return "main loop"
    try:
        policy = os.sched_getscheduler(tid) & ~getattr(os, "SCHED_RESET_ON_FORK", 0x40000000)
        rt = policy in (os.SCHED_FIFO, os.SCHED_RR)
    except OSError:
        return ""
    return "real-time thread (data loop)" if rt else "other thread"


def thread_rows(before, after, dt):
    """(tid, name, wake-ups/s, CPU ns) of the threads in both snapshots."""
    rows = []
    for t in sorted(after):
        if t in before:
            rows.append((t, after[t][0], (after[t][1] - before[t][1]) / dt, after[t][2] - before[t][2]))
    return rows


def measure(a, kind):
    """One idle Callisk over a.seconds, with sound through a server of this
    kind (None: SDL's dummy driver); prints its tables and returns
    (Callisk %, server %) of a core."""
    server = None
    env = {}
    if kind:
        server = soundserver.sound_server(["mic", "spk"], kind=kind)
        env = server.client_env(mic="mic", spk="spk")
    c = callisk.Callisk(name="Idle", video=a.x11, build=a.build, env=env)
    try:
        c.started()
        # Past start-up, the start-up sound's last notice and the playback
        # device's closing 2 s after it.
        time.sleep(4.0 if server else 1.0)
        stop = threading.Event()
        tid = []
        ref = threading.Thread(target=polling_reference, args=(stop, tid))
        ref.start()
        time.sleep(0.2)
        me, pid = os.getpid(), c.proc.pid
        spids = server.pids if server else {}

        before, ref0, cpu0 = snapshot(pid), task_stats(me, tid[0]), callisk.cpu_seconds(pid)
        srv0 = {n: snapshot(p) for n, p in spids.items()}
        t0 = time.monotonic()
        time.sleep(a.seconds)
        after, ref1, cpu1 = snapshot(pid), task_stats(me, tid[0]), callisk.cpu_seconds(pid)
        srv1 = {n: snapshot(p) for n, p in spids.items()}
        dt = time.monotonic() - t0
        stop.set()
        ref.join()

        print("idle Callisk (%s video, %s sound) over %.1f s; wake-ups = voluntary context "
              "switches, CPU in %% of one core" % ("X11" if a.x11 else "dummy",
                                                  server.name if server else "dummy", dt))
        print("  %-16s %10s %8s" % ("thread", "wake-ups/s", "CPU %"))
        callisk_ns = gl_ns = 0
        recv_rate = None
        for t, name, rate, ns in thread_rows(before, after, dt):
            if name != "launch-cmd":
                callisk_ns += ns
            if name.startswith("llvmpipe"):
                gl_ns += ns
            if name == "ck-recv":
                recv_rate = rate
            print("  %-16s %10.1f %8.3f   %s" % (name, rate, 100.0 * ns / 1e9 / dt, role(name, t, pid)))
        ref_rate = (ref1[1] - ref0[1]) / dt
        print("  %-16s %10.1f %8.3f   reference: select() with a 1 ms time-out, same period"
              % ("1ms-poll", ref_rate, 100.0 * (ref1[2] - ref0[2]) / 1e9 / dt))
        total = 100.0 * callisk_ns / 1e9 / dt
        print("  total CPU (Callisk's threads)      %6.2f %% of a core   (goal < 1 %%: %s)"
              % (total, "met" if total < 1.0 else "missed"))
        if gl_ns:
            print("    of which Mesa's software GL %6.2f %% (work a graphics card does on a desktop)"
                  % (100.0 * gl_ns / 1e9 / dt))
        whole = 100.0 * (cpu1 - cpu0) / dt
        print("  total CPU (whole process, /proc/PID/stat, 10 ms ticks) %6.2f %% of a core" % whole)
        ref_cpu = 100.0 * (ref1[2] - ref0[2]) / 1e9 / dt
        srv = 0.0
        if server:
            print("  %s, same seconds: per process and thread" % server.name)
            srv_ns = srv_wake = 0
            for n in spids:
                rows = thread_rows(srv0[n], srv1[n], dt)
                p_ns = sum(r[3] for r in rows)
                p_wake = sum(r[2] for r in rows)
                srv_ns += p_ns
                srv_wake += p_wake
                print("    %-18s %10.1f %8.3f" % (n, p_wake, 100.0 * p_ns / 1e9 / dt))
                for t, name, rate, ns in rows:
                    if ns or rate:
                        print("      %-16s %10.1f %8.3f   %s"
                              % (name, rate, 100.0 * ns / 1e9 / dt, server_role(t, spids[n])))
            srv = 100.0 * srv_ns / 1e9 / dt
            both = total + srv
            print("  server in all                      %6.2f %% of a core, %.1f wake-ups/s" % (srv, srv_wake))
            print("  Callisk + server                   %6.2f %% of a core   (goal < 1 %%: %s; aim < 0.5 %%: %s)"
                  % (both, "met" if both < 1.0 else "missed", "met" if both < 0.5 else "missed"))
            print("  Callisk + server / the 1 ms poll's CPU %6.3f (Callisk %.3f, server %.3f): steadier than %% "
                  "on a shared machine" % (both / ref_cpu, total / ref_cpu, srv / ref_cpu))
        if recv_rate is not None:
            print("  receive worker   %6.1f wake-ups/s   (goal < 20/s: %s); ratio to the 1 ms poll %.3f"
                  % (recv_rate, "met" if recv_rate < 20 else "missed", recv_rate / ref_rate))
        return total, srv, ref_cpu
    finally:
        c.stop()
        c.close()
        if server:
            server.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--x11", action="store_true")
    ap.add_argument("--pulse", action="store_true",
                    help="sound through a headless sound server started here (SDL's PulseAudio driver)")
    ap.add_argument("--server", choices=soundserver.KINDS + ("both",),
                    help="with --pulse: which server (default: sound_server()'s choice)")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    if not callisk.isolated_netns():
        sys.exit("run inside scripts/in-netns.sh (Callisk broadcasts)")
    if a.server and not a.pulse:
        sys.exit("--server goes with --pulse")
    kinds = [None]
    if a.pulse:
        kinds = soundserver.server_kinds(a.server)
    results = []
    for k in kinds:
        results.append((k, measure(a, k)))
        print()
    if len(results) > 1:
        print("side by side, %% of a core: %-26s %8s %8s %8s %12s" % ("server", "Callisk", "server", "both",
                                                                  "both / poll"))
        for k, (mine, srv, ref_cpu) in results:
            print("                           %-26s %8.2f %8.2f %8.2f %12.3f"
                  % (soundserver.SERVERS[k].name, mine, srv, mine + srv, (mine + srv) / ref_cpu))


if __name__ == "__main__":
    main()
