"""test_e2e_calls.py -- real calls between real Callisk processes.

Every row of ROWS starts its own processes (each with its configuration
file, working directory, virtual screen, and sound through SDL's disk
driver from a capture stream this program feeds into a recording it
reads), drives their windows with xdotool as a person would, follows
their log lines, and checks what each process heard against what the
other said. A row stops at the first thing it misses and says what.

    python3 tests/proc/test_e2e_calls.py --build build [--rows 1,6] [--keep DIR]

Runs only inside a loopback-only network namespace (scripts/in-netns.sh),
since Callisk broadcasts when it searches for a name.
"""
import argparse
import math
import os
import shutil
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
import system_python  # noqa: E402,F401  (before numpy: may restart under the system python)
import numpy as np  # noqa: E402

import signals as S  # noqa: E402
import wire  # noqa: E402
import xsession as X  # noqa: E402
from callisk import parse_settings, refuse_outside_netns  # noqa: E402
from scenario import RATE, SLOT, TONES, Row, fail, run_rows, speech_files  # noqa: E402


# ================================================================ the rows


def row1_call_by_address(r):
    """A calls B by address; both hear each other; A hangs up."""
    pa, pb = r.port(1), r.port(2)
    a, b = r.start_all(("a", pa, {}), ("b", pb, {}))
    a.call("127.0.0.1:%d" % pb)
    t_conn = r.ring_and_accept(a, b, "a")
    time.sleep(max(0.0, t_conn + 1.5 - time.time()))  # let the connected sound end
    cap_a, ref_a = r.speech[0]
    cap_b, ref_b = r.speech[1]
    off_a = a.feeder.play(cap_a, "A speaks")
    off_b = b.feeder.play(cap_b, "B speaks")
    time.sleep(max(len(ref_a), len(ref_b)) / RATE + 2.5)
    # A's voice keeps B's three playback slots busy in turns, and a sound
    # that finds all three busy is dropped, not retried. A turns to
    # push-to-talk with no key held, so B's play-out has drained when A
    # hangs up and the disconnect sound always finds a slot.
    mark_a = a.mark()
    a.talk_mode()
    a.expect(r"^Push-to-talk mode$", 4, start=mark_a, what='"Push-to-talk mode"')
    time.sleep(0.8)
    mark_a, mark_b = a.mark(), b.mark()
    a.hang_up()
    a.expect(r"^Hanging up$", 5, start=mark_a, what='"Hanging up"')
    b.expect(r"^Peer hung up$", 6, start=mark_b, what='"Peer hung up"')
    _, t_end, _ = b.expect(r"^Hanging up$", 4, start=mark_b, what='"Hanging up" (the call ends when A has gone)')
    time.sleep(2.0)
    delay_ab = r.speech_heard("A to B", a, b, off_a, ref_a)
    delay_ba = r.speech_heard("B to A", b, a, off_b, ref_b)
    r.burst_after("disconnect sound", b, t_end, 10712 / 2 / RATE)
    r.note("DELAY row 1: A to B %.3f s, B to A %.3f s" % (delay_ab, delay_ba))


def row2_encryption(r):
    """One shared key typed into both settings views: voice travels
    encrypted and is heard. Two different keys: decryption fails, silence."""
    key = "Vq7#rT2pLx9!mZ4wKd8sHj3nBc6yFg1Q"
    pa, pb = r.port(1), r.port(2)
    a, b = r.start_all(("a", pa, {}), ("b", pb, {}))
    for p in (a, b):
        p.change_settings(key=key)
        saved = parse_settings(p.settings()).get("encryptkey")
        if saved != key:
            fail("%s: leaving the settings view did not save the key (file has %r)" % (p.label, saved))
    cap = r.capture({pa, pb})
    a.call("127.0.0.1:%d" % pb)
    t_conn = r.ring_and_accept(a, b, "a")
    time.sleep(max(0.0, t_conn + 1.5 - time.time()))
    cap_a, ref_a = r.speech[0]
    t_talk = time.time()
    off_a = a.feeder.play(cap_a, "A speaks")
    time.sleep(len(ref_a) / RATE + 2.5)
    voice = [d for d in cap.datagrams(since=t_talk) if d.is_voice]
    for src, dst in ((pa, pb), (pb, pa)):
        mine = [d for d in voice if d.src[1] == src and d.dst[1] == dst]
        bad = [d for d in mine if not d.encrypted or len(d.data) != 10 + 18 + 16 * math.ceil((d.length + 4) / 16)]
        r.note("key shared: %d voice datagrams %d -> %d, %d without the encrypted flag or of the wrong length; "
               "first: length field %s, %d bytes" % (len(mine), src, dst, len(bad),
                                                     mine[0].length if mine else "-", len(mine[0].data) if mine else 0))
        if len(mine) < 20:
            fail("key shared: only %d voice datagrams from port %d to %d" % (len(mine), src, dst))
        if bad:
            fail("key shared: voice datagram not encrypted as expected: %r" % bad[0])
    r.speech_heard("key shared, A to B", a, b, off_a, ref_a)
    for p in (a, b):
        p.expect_none(r"^decryption failed", what="no decryption failure with the shared key")
    a.hang_up()
    b.expect(r"^Peer hung up$", 6, what='"Peer hung up"')
    # Two different keys.
    pc, pd = r.port(3), r.port(4)
    c, d = r.start_all(("c", pc, {"key": key}), ("d", pd, {"key": key[:-1] + "R"}))
    c.call("127.0.0.1:%d" % pd)
    t_conn = r.ring_and_accept(c, d, "c")
    for p in (c, d):
        p.expect(r"^decryption failed, check encrypt key$", 6, what='"decryption failed, check encrypt key"')
    time.sleep(max(0.0, t_conn + 1.5 - time.time()))
    t0 = time.time()
    c.feeder.play(cap_a, "C speaks")
    time.sleep(len(ref_a) / RATE + 1.5)
    r.silent_while("keys differ, C to D", d, t0 + 0.5, time.time() - 0.5)


def row3_reject(r):
    """B rejects A; A's pings are ignored for 30 s; then B rings again."""
    pa, pb = r.port(1), r.port(2)
    a, b = r.start_all(("a", pa, {}), ("b", pb, {}))
    cap = r.capture({pa, pb})
    a.call("127.0.0.1:%d" % pb)
    b.expect(r"^Incoming call: (a|127\.0\.0\.1:%d)$" % pa, 10, what='"Incoming call: ..."')
    time.sleep(0.5)
    dialog_up = b.hands.pixels(X.DIALOG_AREA).astype(int)
    t_click = time.time()
    b.reject()
    t_rej = time.time()
    time.sleep(1.0)
    dialog_gone = b.hands.pixels(X.DIALOG_AREA).astype(int)
    if np.abs(dialog_up - dialog_gone).mean() < 2:
        fail("B's incoming-call panel is still shown after Reject")
    # Wait for the block to lift and B to ring again.
    deadline = t_rej + 36
    rings = []
    while time.time() < deadline and not rings:
        time.sleep(0.5)
        rings = [d for d in cap.datagrams(since=t_rej + 0.3, src_port=pb, dst_port=pa) if d.ctrl == "RINGING"]
    from_b = [d for d in cap.datagrams(since=t_rej + 0.3, src_port=pb, dst_port=pa)
              if rings and d.at < rings[0].at]
    pings = [d for d in cap.datagrams(since=t_rej + 0.3, until=t_rej + 29, src_port=pa, dst_port=pb)
             if d.ctrl == "PING"]
    r.note("after Reject: A sent %d pings to B in the next 29 s; B sent A %d datagrams before ringing again"
           % (len(pings), len(from_b)))
    if len(pings) < 5:
        fail("A pinged B only %d times in the 29 s after the rejection" % len(pings))
    if from_b:
        fail("B answered the rejected caller within the block: %r" % from_b[0])
    if not rings:
        fail("B did not ring A again within 36 s of the rejection")
    # The block is lifted by a timed callback on a whole-second clock, so it
    # lasts between 29 and 30 s from the click, plus one periodic pass and the
    # wait for A's next ping.
    after = rings[0].at - t_click
    r.note("B rang A again %.1f s after Reject" % after)
    if not 28.9 <= after <= 33.0:
        fail("B rang again %.1f s after the rejection, wanted about 30 s" % after)
    time.sleep(0.8)
    again = b.hands.pixels(X.DIALOG_AREA).astype(int)
    if np.abs(again - dialog_up).mean() > np.abs(dialog_gone - dialog_up).mean() / 4:
        fail("B's incoming-call panel did not come back when it rang again")


def row4_locator(r):
    """A and B register with locator L; A calls "b" by name and finds B
    through L; B rings; when A shuts down, L forgets A."""
    pl, pa, pb = r.port(1), r.port(2), r.port(3)
    loc = "127.0.0.1:%d" % pl
    # The locator runs as on a server: no screen, no sound.
    l = r.start("l", pl, audio=False, video=False, locator="")
    if l.started().port != pl:
        fail("L does not listen on its port")
    a, b = r.start_all(("a", pa, {"locator": loc}), ("b", pb, {"locator": loc}))
    peer = wire.Peer("127.0.0.60")
    try:
        deadline = time.time() + 8
        known = {}
        while time.time() < deadline and len(known) < 2:
            for name in ("a", "b"):
                if name not in known:
                    got = peer.lookup(("127.0.0.1", pl), name, 0.5)
                    if got:
                        known[name] = got
        r.note("L answers look-ups: %s" % known)
        if known.get("a") != ("127.0.0.1", pa) or known.get("b") != ("127.0.0.1", pb):
            fail("L did not learn A and B from their registrations: %s" % known)
        mark = a.mark()
        a.call("b")
        a.expect(r"^Searching for b\.\.\.$", 4, start=mark, what='"Searching for b..."')
        a.expect(r"^Calling 127\.0\.0\.1:%d$" % pb, 6, start=mark, what='"Calling 127.0.0.1:%d"' % pb)
        b.expect(r"^Incoming call: (a|127\.0\.0\.1:%d)$" % pa, 10, what='"Incoming call: ..."')
        rc = a.quit()
        if rc != 0:
            fail("A exited with %s" % rc)
        t_gone = time.time()
        left = peer.lookup(("127.0.0.1", pl), "a", 1.5)
        still = peer.lookup(("127.0.0.1", pl), "b", 1.5)
        r.note("after A quit: L answers 'a' with %s, 'b' with %s (%.1f s after)" % (left, still, time.time() - t_gone))
        if left is not None:
            fail("L still knows A after A's departure: %s" % (left,))
        if still != ("127.0.0.1", pb):
            fail("L stopped answering for B as well: %s" % (still,))
    finally:
        peer.close()


def row5_local_search(r):
    """A finds B by name through the local-network broadcast, without any
    locator answering."""
    pa, pb = r.port(1), 51981  # the broadcast goes to port 51981
    cap = r.capture({pa, pb, 59999})
    a, b = r.start_all(("a", pa, {}), ("b", pb, {}))
    mark = a.mark()
    a.type_into(X.NAME_FIELD, "b", erase=40)
    t_call = time.time()
    a.hands.click_rect(X.CALL)
    a.expect(r"^Calling 127\.0\.0\.1:%d$" % pb, 6, start=mark, what='"Calling 127.0.0.1:51981"')
    b.expect(r"^Incoming call: (a|127\.0\.0\.1:%d)$" % pa, 10, what='"Incoming call: ..."')
    # The search is said at once; that the locator is not asked shows on the
    # wire below.
    _, t_said, _ = a.expect(r"^Searching for b\.\.\.$", 1, start=mark, what='"Searching for b..."')
    if t_said - t_call > 0.5:
        fail("A said it was searching %.2f s after the click, not at once" % (t_said - t_call))
    seen = cap.datagrams(since=t_call)
    query = [d for d in seen if d.ctrl == "LAN_QUERY" and d.src[1] == pa]
    answer = [d for d in seen if d.ctrl == "LAN_ANSWER" and d.src[1] == pb and d.dst[1] == pa]
    lookups = [d for d in seen if d.ctrl == "LOOKUP"]
    r.note("broadcast query to %s, answer from B: %d, look-ups sent to a locator: %d"
           % (query[0].dst if query else "-", len(answer), len(lookups)))
    if not query or query[0].dst != ("255.255.255.255", 51981):
        fail("A did not broadcast its search for b: %s" % query)
    if query[0].name != "b":
        fail("A's broadcast asks for %r" % query[0].name)
    if not answer:
        fail("B did not answer A's broadcast")
    if lookups:
        fail("A asked a locator although the broadcast had found B: %r" % lookups[0])


def row6_conference(r):
    """A calls B, then C from its recent callers: a conference of three.
    Each hears the other two tones and never its own; after C hangs up,
    A and B go on."""
    pa, pb, pc = r.port(1), r.port(2), r.port(3)
    a, b, c = r.start_all(("a", pa, {"callers": ["127.0.0.1:%d" % pc]}), ("b", pb, {}), ("c", pc, {}))
    members = {"a": a, "b": b, "c": c}
    a.call("127.0.0.1:%d" % pb)
    r.ring_and_accept(a, b, "a")
    a.pick_recent(0)
    t_conn = r.ring_and_accept(a, c, "a")
    time.sleep(max(0.0, t_conn + 1.5 - time.time()))
    seconds = 26
    gates = {k: S.gate_pattern(seconds, SLOT, seed=11 + i) for i, k in enumerate(TONES)}
    offsets = {k: members[k].feeder.play(S.tone(TONES[k], seconds, gate=gates[k], slot=SLOT), "tone")
               for k in TONES}
    t0 = time.time()
    time.sleep(12)
    marks = {k: p.mark() for k, p in members.items()}
    t_hang = time.time()
    c.hang_up()
    c.expect(r"^Hanging up$", 5, start=marks["c"], what='"Hanging up"')
    a.expect(r"^Peer hung up$", 6, start=marks["a"], what='"Peer hung up" (C left)')
    time.sleep(11)
    for k in ("a", "b"):
        members[k].expect_none(r"^Hanging up$", start=marks[k], what="the call goes on after C has left")
    b.expect_none(r"^Peer hung up$", start=marks["b"], what="B's call with A goes on")
    delays = {}
    # Three members: each hears the other two, never itself.
    for k, p in members.items():
        levels = []
        for o in TONES:
            if o != k:
                d, level = r.tone_heard("three members", p, members[o], offsets[o], gates[o], TONES[o], t0 + 1.0,
                                        t_hang - 0.3)
                delays["%s to %s" % (o.upper(), k.upper())] = d
                levels.append(level)
        r.tone_absent("three members", p, TONES[k], t0 + 1.0, t_hang - 0.3, min(levels))
    # C has gone: A and B still hear each other, and no longer C.
    for k, o in (("a", "b"), ("b", "a")):
        _, level = r.tone_heard("after C left", members[k], members[o], offsets[o], gates[o], TONES[o],
                                t_hang + 2.0, time.time() - 0.5)
        r.tone_absent("after C left", members[k], TONES["c"], t_hang + 2.5, time.time() - 0.5, level)
        r.tone_absent("after C left", members[k], TONES[k], t_hang + 2.5, time.time() - 0.5, level)
    r.note("DELAY row 6: " + ", ".join("%s %.3f s" % (k, v) for k, v in sorted(delays.items())))


def row7_push_to_talk(r):
    """In push-to-talk mode A sends nothing while the key is up, and sends
    while Control is held, although its window does not have the focus."""
    pa, pb = r.port(1), r.port(2)
    a, b = r.start_all(("a", pa, {}), ("b", pb, {}))
    mark = a.mark()
    a.talk_mode()
    a.expect(r"^Push-to-talk mode$", 4, start=mark, what='"Push-to-talk mode"')
    cap = r.capture({pa, pb})
    a.call("127.0.0.1:%d" % pb)
    t_conn = r.ring_and_accept(a, b, "a")
    time.sleep(max(0.0, t_conn + 1.5 - time.time()))
    a.feeder.play(S.tone(TONES["a"], 30), "steady tone")
    a.hands.unfocus()
    if a.hands.window_has_focus():
        fail("could not take the focus away from A's window")
    t_up = time.time()
    time.sleep(4)
    t_press = time.time()  # voice may follow before key_down's command returns
    a.hands.key_down("Control_L")
    t_down = time.time()
    time.sleep(3)
    a.hands.key_up("Control_L")
    t_release = time.time()
    time.sleep(3)
    t_end = time.time()

    def voice_from_a(t0, t1):
        return [d for d in cap.datagrams(since=t0, until=t1, src_port=pa, dst_port=pb) if d.is_voice]

    quiet_before = voice_from_a(t_up, t_press)
    held = voice_from_a(t_down + 0.3, t_release)
    quiet_after = voice_from_a(t_release + 0.3, t_end)
    r.note("voice datagrams from A: %d in %.1f s with the key up, %d in %.1f s held, %d in %.1f s after release"
           % (len(quiet_before), t_down - t_up, len(held), t_release - t_down - 0.3, len(quiet_after),
              t_end - t_release - 0.3))
    if quiet_before or quiet_after:
        fail("A sent voice with the push-to-talk key up")
    if len(held) < 20:
        fail("A sent only %d voice datagrams while Control was held for 3 s" % len(held))
    rec = b.recorder.samples()
    heard = S.tone_track(rec[b.recorder.position_at(t_down + 0.6) : b.recorder.position_at(t_release)], TONES["a"])
    before = S.tone_peak(rec[b.recorder.position_at(t_up + 0.5) : b.recorder.position_at(t_down)], TONES["a"])
    after = S.tone_peak(rec[b.recorder.position_at(t_release + 1.0) : b.recorder.position_at(t_end)], TONES["a"])
    level = float(np.median(heard)) if len(heard) else 0.0
    r.note("A's tone in B's recording: %.0f while held, peaks %.0f before and %.0f after" % (level, before, after))
    if level < 2000 or before > 0.05 * level or after > 0.05 * level:
        fail("B does not hear A exactly while the key is held (%.0f held, %.0f before, %.0f after)"
             % (level, before, after))


def row8_settings(r):
    """Settings changed in the settings view are saved on leaving it and
    present after a restart; a port held by another program moves Callisk
    to the next one."""
    pa, new_port = r.port(1), r.port(5)
    new = {"name": "zed", "encryptkey": "s3cret-Passphrase-0123456789abcd", "locator": "127.0.0.1:%d" % r.port(9)}
    a = r.start("a", pa, audio=False)
    if a.started().port != pa:
        fail("A does not listen on its configured port")
    a.change_settings(name=new["name"], key=new["encryptkey"], port=new_port, locator=new["locator"])
    saved = parse_settings(a.settings())
    want = dict(new, port=str(new_port))
    wrong = {k: saved.get(k) for k, v in want.items() if saved.get(k) != v}
    r.note("saved on leaving the settings view: %s" % {k: saved.get(k) for k in want})
    if wrong:
        fail("leaving the settings view did not save %s" % wrong)
    if a.quit() != 0:
        fail("A did not exit with 0")
    a2 = r.start("a", new_port, audio=False, run=1, config_text=a.settings())
    got = a2.started().port
    if got != new_port:
        fail("after the restart A listens on %d, not on the saved port %d" % (got, new_port))
    if a2.quit() != 0:
        fail("A did not exit with 0 after the restart")
    again = parse_settings(a2.settings())
    wrong = {k: again.get(k) for k, v in want.items() if again.get(k) != v}
    if wrong:
        fail("settings not kept over the restart: %s" % wrong)
    r.note("after the restart: listening on %d, settings kept" % got)
    # A port held by another program.
    pb = r.port(2)
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", pb))
    try:
        b = r.start("b", pb, audio=False)
        got = b.started().port
        r.note("port %d held by another program: B listens on %d" % (pb, got))
        if got != pb + 1:
            fail("B listens on %d, wanted the next port %d" % (got, pb + 1))
        if b.quit() != 0:
            fail("B did not exit with 0")
        saved_port = parse_settings(b.settings()).get("port")
        if saved_port != str(pb + 1):
            fail("B saved port %s, wanted %d" % (saved_port, pb + 1))
    finally:
        holder.close()


def row9_conference_room(r):
    """Call pressed with the push-to-talk key held makes A a conference
    room: newcomers are enrolled without a dialog and hear each other."""
    pa, pb, pc = r.port(1), r.port(2), r.port(3)
    a, b, c = r.start_all(("a", pa, {}), ("b", pb, {}), ("c", pc, {}))
    mark = a.mark()
    a.hands.key_down("Control_L")
    try:
        a.hands.click_rect(X.CALL)
        a.expect(r"^Conference mode \(accepting all calls\)$", 5, start=mark,
                 what='"Conference mode (accepting all calls)"')
    finally:
        a.hands.key_up("Control_L")
    for p in (b, c):
        p.call("127.0.0.1:%d" % pa)
        a.expect(r"^Conference mode: adding 127\.0\.0\.1:%d$" % p.port, 8, start=mark,
                 what='"Conference mode: adding 127.0.0.1:%d"' % p.port)
    for p in (b, c):
        p.expect(r"^Connected: 127\.0\.0\.1:%d$" % pa, 15, what='"Connected: 127.0.0.1:%d"' % pa)
    a.expect_none(r"^Incoming call", start=mark, what="a conference room shows no incoming-call dialog")
    time.sleep(1.5)
    seconds = 10
    gates = {k: S.gate_pattern(seconds, SLOT, seed=31 + i) for i, k in enumerate(("b", "c"))}
    offs = {"b": b.feeder.play(S.tone(TONES["b"], seconds, gate=gates["b"], slot=SLOT)),
            "c": c.feeder.play(S.tone(TONES["c"], seconds, gate=gates["c"], slot=SLOT))}
    t0 = time.time()
    time.sleep(seconds + 1.5)
    r.tone_heard("conference room", c, b, offs["b"], gates["b"], TONES["b"], t0 + 0.5, time.time())
    r.tone_heard("conference room", b, c, offs["c"], gates["c"], TONES["c"], t0 + 0.5, time.time())


def row10_peer_leaves_while_talking(r):
    """B hangs up while A talks in push-to-talk with the key held: A's call
    ends as any other and A does not turn into a conference room, so a
    stranger's ping then rings A's dialog instead of being let in."""
    pa, pb = r.port(1), r.port(2)
    a, b = r.start_all(("a", pa, {"audio": False}), ("b", pb, {"audio": False}))
    mark = a.mark()
    a.talk_mode()
    a.expect(r"^Push-to-talk mode$", 4, start=mark, what='"Push-to-talk mode"')
    a.call("127.0.0.1:%d" % pb)
    r.ring_and_accept(a, b, "a")
    stranger = wire.Peer("127.0.0.7")
    a.hands.key_down("Control_L")
    try:
        mark = a.mark()
        b.hang_up()
        a.expect(r"^Peer hung up$", 6, start=mark, what='"Peer hung up"')
        a.expect(r"^Hanging up$", 4, start=mark, what='"Hanging up" (the call ends when B has gone)')
        time.sleep(0.5)
        stranger.ctrl("PING", ("127.0.0.1", pa))
        a.expect(r"^Incoming call: 127\.0\.0\.7:\d+$", 5, start=mark,
                 what='"Incoming call: 127.0.0.7:..." for the stranger')
        stranger.expect("RINGING", 3)
        a.expect_none(r"^Conference mode", start=mark, what="no conference room after B left")
        title = a.hands.xdo("getwindowname", a.hands.wid).strip()
        r.note("A's window title with the key still held: %r" % title)
        if title != "Callisk":
            fail("A's window title says %r" % title)
    finally:
        a.hands.key_up("Control_L")
        stranger.close()


ROWS = [
    (1, "A calls B by address; speech both ways; A hangs up", row1_call_by_address),
    (2, "shared key set in both settings views; different keys", row2_encryption),
    (3, "B rejects; A ignored for 30 s; B rings again", row3_reject),
    (4, "by name through a locator; the locator forgets A at its departure", row4_locator),
    (5, "by name through the local-network broadcast", row5_local_search),
    (6, "conference of three with tones; C leaves", row6_conference),
    (7, "push-to-talk with Control held, window unfocused", row7_push_to_talk),
    (8, "settings saved and kept over a restart; port taken", row8_settings),
    (9, "conference room: newcomers enrolled without a dialog", row9_conference_room),
    (10, "B hangs up while A holds the talk key; a stranger then rings A", row10_peer_leaves_while_talking),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    ap.add_argument("--rows", default="", help="comma-separated row numbers (default: all)")
    ap.add_argument("--keep", default="", help="keep the processes' files in this directory")
    ap.add_argument("--sanitizer", action="store_true",
                    help="a sanitizer build: shortfalls in what was heard are printed, not failed")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if refuse_outside_netns():
        return 2
    launcher = os.path.join(args.build, "callisk-launch")
    if not os.access(launcher, os.X_OK):
        print("no test launcher at %s" % launcher)
        return 2
    wanted = {int(x) for x in args.rows.split(",") if x.strip()}
    root = args.keep or tempfile.mkdtemp(prefix="callisk-e2e-")
    os.makedirs(root, exist_ok=True)
    speech = speech_files(root)
    status = run_rows(ROWS, wanted, lambda number: Row(number, args.build, root, speech,
                                                       strict_audio=not args.sanitizer))
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
