"""Throttles against libtorrent on loopback: each rate is measured over at least 20 s of steady
transfer from libtorrent's own counters and must land within 5% of the limit.

usage: throttle_interop.py PLAVETH download|upload|classes

download: three plaveth leeches at --down-throttle 16, 200 and 5000 KB/s, each from a libtorrent seed
of its own, side by side. upload: plaveth --seed at --up-throttle 300 to a libtorrent leech.
classes: a settings document shares a 1000 KB/s root between the peers' class (assured 30%) and the
web seed's (70%): a libtorrent seed and nginx get their shares (within 10%), and once nginx is gone
the peers take the whole root.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import (LT_PEER, NGINX, Background, Checks, free_port, lt_add, lt_create, lt_session,  # noqa: E402
                          start_nginx, wait_for, write_tree)

WINDOW = 20.0     # seconds of steady transfer measured
LEAD_IN = 3.0     # seconds after the first byte before the window opens
TOLERANCE = 0.05
CLASS_TOLERANCE = 0.10
KB = 1024


def make_content(work, name, size):
    write_tree(os.path.join(work, "data"), {os.path.join(name, "content.bin"): size}, seed=21)
    return lt_create(os.path.join(work, "data"), name, 1 << 20, os.path.join(work, name + ".torrent"))


def payload(handle, upload):
    status = handle.status()
    return status.total_payload_upload if upload else status.total_payload_download


def measure(counters):
    """Rates in bytes per second over the window, one per counter (a function of no argument),
    each counted from LEAD_IN seconds after its first byte."""
    deadline = time.monotonic() + 60
    while not all(counter() > 0 for counter in counters) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(LEAD_IN)
    start, before = time.monotonic(), [counter() for counter in counters]
    time.sleep(WINDOW)
    seconds = time.monotonic() - start
    return [(counter() - first) / seconds for counter, first in zip(counters, before)]


def expect_rate(checks, rate, limit_kb, label, detail):
    limit = limit_kb * KB
    checks.expect(abs(rate - limit) <= TOLERANCE * limit,
                  "%s: %.1f KB/s over %.0f s at a limit of %s KB/s" % (label, rate / KB, WINDOW, limit_kb), detail)


def scenario_download(checks, program, work):
    limits = [16, 200, 5000]
    torrent = make_content(work, "down", int(5000 * KB * (WINDOW + LEAD_IN + 8)))
    seeds, leeches = [], []
    try:
        for limit in limits:
            session = lt_session(**LT_PEER)
            handle = lt_add(session, torrent, os.path.join(work, "data"), True)
            seeds.append((session, handle))
            leeches.append(Background(program, torrent, "--save", os.path.join(work, "leech%d" % limit),
                                      "--peer", "127.0.0.1:%d" % session.listen_port(),
                                      "--down-throttle", str(limit), cwd=work))
        rates = measure([lambda h=handle: payload(h, True) for _, handle in seeds])
        for limit, rate, leech in zip(limits, rates, leeches):
            expect_rate(checks, rate, limit, "download from a libtorrent seed", leech.detail())
    finally:
        for leech in leeches:
            leech.stop()


def scenario_upload(checks, program, work):
    limit = 300
    torrent = make_content(work, "up", int(limit * KB * (WINDOW + LEAD_IN + 10)))
    port = free_port()
    seed = Background(program, torrent, "--save", os.path.join(work, "data"), "--seed", "--port", str(port),
                      "--up-throttle", str(limit), cwd=work)
    try:
        wait_for(port, 60)
        session = lt_session(**LT_PEER)
        handle = lt_add(session, torrent, os.path.join(work, "leech"), False)
        handle.connect_peer(("127.0.0.1", port))
        [rate] = measure([lambda: payload(handle, False)])
        expect_rate(checks, rate, limit, "upload to a libtorrent leech", seed.detail())
    finally:
        seed.stop()


def classes_settings(torrent, rate_kb):
    """Two rule sets cover the whole day (a time span cannot hold its last minute by itself)."""
    def rule_set(name, start, end):
        return ('<RuleSet ID="%s"><Direction>Incoming</Direction><TimeSpan><StartTime>%s</StartTime>'
                '<EndTime>%s</EndTime></TimeSpan><RuleRoot ID="root" Bandwidth="%d">'
                '<Rule ID="peers" CeilingRate="30" AssuredRate="30"/><Rule ID="web" CeilingRate="70" AssuredRate="70"/>'
                '</RuleRoot></RuleSet>' % (name, start, end, rate_kb))
    return ("<Application><User><Torrent>%s</Torrent><AllowLocalIP>TRUE</AllowLocalIP></User>"
            "<TrafficShape><Enabled>1</Enabled><AllowAssuredBorrow>1</AllowAssuredBorrow><Rules>%s%s</Rules>"
            "<Objects><Entry><MetaFile>%s</MetaFile><TrafficShapeRule Type=\"Peer\">peers</TrafficShapeRule>"
            "<TrafficShapeRule Type=\"ReliableSource\">web</TrafficShapeRule></Entry></Objects></TrafficShape>"
            "</Application>" % (torrent, rule_set("day", "00:00", "23:59"), rule_set("last minute", "23:59", "00:00"),
                                os.path.basename(torrent)))


def bytes_on_disk(folder):
    """What the download wrote so far: its files are sparse until written."""
    return sum(os.stat(os.path.join(top, name)).st_blocks * 512
               for top, _, names in os.walk(folder) for name in names)


def scenario_classes(checks, program, work):
    root_kb = 1000
    www = os.path.join(work, "www")
    size = int(root_kb * KB * (2 * (WINDOW + LEAD_IN) + 20))
    write_tree(www, {"shaped.bin": size}, seed=22)
    port, listen = free_port(), free_port()
    torrent = os.path.join(work, "shaped.torrent")
    subprocess.run(["mktorrent", "-l", "20", "-w", "http://127.0.0.1:%d/shaped.bin" % port, "-o", torrent,
                    os.path.join(www, "shaped.bin")], check=True, capture_output=True)
    settings = os.path.join(work, "settings.xml")
    with open(settings, "w") as f:
        f.write(classes_settings(torrent, root_kb))
    nginx = start_nginx(work, port)
    session = lt_session(**LT_PEER)
    handle = lt_add(session, torrent, www, True)
    save = os.path.join(work, "save")
    leech = Background(program, "--settings", settings, "--save", save, "--port", str(listen), "--headless", cwd=work)
    try:
        wait_for(listen, 60)
        handle.connect_peer(("127.0.0.1", listen))
        peers, total = measure([lambda: payload(handle, True), lambda: bytes_on_disk(save)])
        for label, rate, share in (("peers' class", peers, 0.3), ("web seed's class", total - peers, 0.7)):
            expected = share * root_kb * KB
            checks.expect(abs(rate - expected) <= CLASS_TOLERANCE * expected,
                          "%s: %.1f KB/s of a %d KB/s root (assured %d%%)" % (label, rate / KB, root_kb, share * 100),
                          leech.detail())
        nginx.terminate()
        nginx.wait()
        [alone] = measure([lambda: payload(handle, True)])
        expected = root_kb * KB
        checks.expect(abs(alone - expected) <= CLASS_TOLERANCE * expected,
                      "the web seed gone, the peers' class takes the root: %.1f KB/s" % (alone / KB), leech.detail())
    finally:
        leech.stop()
        if nginx.poll() is None:
            nginx.terminate()
            nginx.wait()


def main():
    program, scenario = sys.argv[1], sys.argv[2]
    try:
        import libtorrent  # noqa: F401
    except ImportError:
        print("python3-libtorrent missing: skipped")
        raise SystemExit(77)
    missing = [name for name in (NGINX, "mktorrent") if scenario == "classes" and not shutil.which(name)]
    if missing:
        print("%s missing: skipped" % ", ".join(missing))
        raise SystemExit(77)
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="plaveth-throttle-") as work:
        {"download": scenario_download, "upload": scenario_upload, "classes": scenario_classes}[scenario](
            checks, program, work)
    checks.finish()


if __name__ == "__main__":
    main()
