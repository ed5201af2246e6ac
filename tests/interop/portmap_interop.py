#!/usr/bin/python3
"""plaveth maps its listening port on a gateway of the test's own: miniupnpd in a network namespace,
plaveth seeding a small torrent from the LAN namespace behind it (netns_gateway.py), upnpc and the
gateway's own records telling what it holds. Each run makes its own pair of namespaces.

Scenarios (one per run):
  upnp      while plaveth seeds, upnpc -l lists TCP and UDP 6881 -> 192.168.77.2:6881 with a finite
            lease; after SIGINT neither is there
  conflict  TCP 6881 is mapped to another machine (192.168.77.3) before plaveth starts: that entry
            stays as it was, ours takes another external port, which the log names; the other's entry
            outlives our exit
  natpmp    UPnP off on the gateway, NAT-PMP on: the gateway holds the TCP and UDP redirections of
            6881 to us while plaveth seeds, none after
  none      no gateway at all: plaveth seeds all the same, says once that no gateway answered, and
            ends with exit 0 on SIGINT
  off       --no-port-mapping: the gateway hears no search or request from plaveth and holds no
            mapping for as long as the upnp scenario may take to see one
Usage: portmap_interop.py PLAVETH SCENARIO
Exit 77 (a skip) when a program is missing or network namespaces cannot be made.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import Background, Checks, make_multi_torrent, write_tree  # noqa: E402
from netns_gateway import LAN_ADDRESS, OTHER_ADDRESS, WAN_ADDRESS, Gateway, Unavailable, missing_programs  # noqa: E402

PORT = 6881
NAME = "content"
FILES = {"a.bin": 300000, "sub/b.bin": 70001}
PIECE_LOG2 = 16
SEED_SECONDS = 60
# Discovery waits about 6 s for answers; then the descriptions and the SOAP calls.
MAPPING_SECONDS = 30
NO_GATEWAY_SECONDS = 60
STOP_SECONDS = 30
# A line about a mapping may follow the gateway's answer by a moment.
LOG_SECONDS = 10
MAX_LEASE = 3600
OTHER_LEASE = 7200
OTHER_DESCRIPTION = "another machine"
NO_GATEWAY = "Port mapping: no gateway answered (UPnP or NAT-PMP)"
# What the gateway logs for a search or a request from the LAN's address.
HEARD = re.compile(r"SSDP M-SEARCH from %s:|NAT-PMP request received from %s:|PCP request received from %s:"
                   % ((re.escape(LAN_ADDRESS),) * 3))


class Seeder:
    """plaveth copied into a folder of its own (its -debug log lands beside it), seeding a complete
    torrent whose tracker nobody answers."""

    def __init__(self, program, work):
        self.work = work
        folder = os.path.join(work, "program")
        os.makedirs(folder)
        self.program = shutil.copy2(program, folder)
        self.log_path = os.path.join(folder, "plaveth.log")
        self.data = os.path.join(work, "data")
        write_tree(os.path.join(self.data, NAME), FILES, seed=22)
        self.torrent = make_multi_torrent(self.data, NAME, PIECE_LOG2, os.path.join(work, "content.torrent"),
                                          announce="http://127.0.0.1:6969/announce")

    def start(self, checks, gateway, *args):
        """plaveth in the LAN namespace, once it says it seeds."""
        run = Background(*gateway.lan_command(self.program, self.torrent, "--save", self.data, "--seed",
                                              "--port", str(PORT), "-debug", *args), cwd=self.work)
        seeding = wait_until(lambda: "seeding until interrupted" in run.output()[0], SEED_SECONDS, run)
        checks.expect(seeding, "plaveth seeds from the LAN namespace", run.detail())
        return run

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log_lines(self, prefix="Port mapping: "):
        return [line for line in self.log().splitlines() if line.startswith(prefix)]


def wait_until(condition, seconds, run):
    """Polls the condition until it gives a true value, the time is up or plaveth has ended: its
    last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > deadline or run.process.poll() is not None:
            return value
        time.sleep(0.2)


def ours(mappings):
    """The forwardings to plaveth's address and port, by protocol; empty until TCP and UDP are both there."""
    found = {m.protocol: m for m in mappings if (m.client, m.internal_port) == (LAN_ADDRESS, PORT)}
    return found if set(found) >= {"TCP", "UDP"} else {}


def mine(mappings):
    return [m for m in mappings if (m.client, m.internal_port) == (LAN_ADDRESS, PORT)]


def orderly_stop(checks, seeder, run):
    code, seconds = run.stop(signal.SIGINT, STOP_SECONDS)
    checks.expect(code == 0 and "seeding stopped" in run.output()[0],
                  "SIGINT ends the seed with exit 0 in %.1f s" % seconds, "exit %s, %s" % (code, run.detail()))


def logged(seeder, run, text):
    """Whether plaveth's log says the line (waiting for it a moment)."""
    return wait_until(lambda: text in seeder.log_lines(), LOG_SECONDS, run)


def finite(mapping):
    return mapping.lease is not None and 0 < mapping.lease <= MAX_LEASE


def check_mapped(checks, seeder, run, found, how, label):
    """Both protocols forwarded from external port 6881 with a finite lease, and the log says so."""
    for protocol in ("TCP", "UDP"):
        mapping = found.get(protocol)
        checks.expect(mapping is not None and mapping.external_port == PORT and finite(mapping),
                      "%s: %s %d -> %s:%d with a lease of at most %d s (%s)"
                      % (label, protocol, PORT, LAN_ADDRESS, PORT, MAX_LEASE, mapping and mapping.lease),
                      "found %r" % (found,))
        said = "Port mapping: %s %d -> external %d via %s" % (protocol, PORT, PORT, how)
        checks.expect(logged(seeder, run, said), "the log says: " + said, "\n".join(seeder.log_lines()[-10:]))


def scenario_upnp(checks, seeder, folder):
    with Gateway(folder, upnp=True, natpmp=True) as gateway:
        run = seeder.start(checks, gateway)
        try:
            found = wait_until(lambda: ours(gateway.upnp_mappings()), MAPPING_SECONDS, run)
            check_mapped(checks, seeder, run, found, "UPnP", "upnpc -l while plaveth seeds")
            said = "Port mapping: external address " + WAN_ADDRESS
            checks.expect(logged(seeder, run, said), "the log says: " + said,
                          "\n".join(seeder.log_lines()[-10:]))
        finally:
            orderly_stop(checks, seeder, run)
        left = mine(gateway.upnp_mappings())
        checks.expect(not left, "after the orderly exit upnpc -l lists none of ours", repr(left))


def scenario_conflict(checks, seeder, folder):
    with Gateway(folder, upnp=True, natpmp=True) as gateway:
        if not gateway.upnp_add(OTHER_ADDRESS, PORT, PORT, "TCP", OTHER_LEASE, OTHER_DESCRIPTION):
            raise RuntimeError("the gateway did not map port %d to the other machine" % PORT)
        other = ("TCP", PORT, OTHER_ADDRESS, PORT, OTHER_DESCRIPTION)

        def others():
            return [m for m in gateway.upnp_mappings() if m[:5] == other]

        def unchanged(label):
            held = others()
            # Its lease only runs down: a delete and add of ours would start it again, or end it.
            checks.expect(len(held) == 1 and OTHER_LEASE - 600 < held[0].lease <= OTHER_LEASE,
                          "%s: TCP %d -> %s:%d (%r) is still there as it was" % (label, PORT, OTHER_ADDRESS, PORT,
                                                                               OTHER_DESCRIPTION),
                          repr(gateway.upnp_mappings()))

        run = seeder.start(checks, gateway)
        try:
            found = wait_until(lambda: ours(gateway.upnp_mappings()), MAPPING_SECONDS, run)
            unchanged("while plaveth seeds")
            tcp = found.get("TCP")
            checks.expect(tcp is not None and tcp.external_port != PORT and finite(tcp),
                          "ours: TCP on another external port (%s) -> %s:%d with a finite lease"
                          % (tcp and tcp.external_port, LAN_ADDRESS, PORT), "found %r" % (found,))
            checks.expect("UDP" in found and finite(found["UDP"]), "ours: UDP -> %s:%d with a finite lease"
                          % (LAN_ADDRESS, PORT), "found %r" % (found,))
            said = "Port mapping: external port %d is mapped to another machine, using %s" \
                % (PORT, tcp and tcp.external_port)
            checks.expect(logged(seeder, run, said), "the log names the port taken: " + said,
                          "\n".join(seeder.log_lines()[-10:]))
        finally:
            orderly_stop(checks, seeder, run)
        unchanged("after the orderly exit")
        left = mine(gateway.upnp_mappings())
        checks.expect(not left, "after the orderly exit none of ours is left", repr(left))


def scenario_natpmp(checks, seeder, folder):
    with Gateway(folder, upnp=False, natpmp=True) as gateway:
        run = seeder.start(checks, gateway)
        try:
            found = wait_until(lambda: ours(gateway.lease_mappings()), MAPPING_SECONDS, run)
            check_mapped(checks, seeder, run, found, "NAT-PMP", "the gateway's leases while plaveth seeds")
            redirected = gateway.redirections()
            checks.expect(("TCP", PORT, LAN_ADDRESS, PORT) in redirected and ("UDP", PORT, LAN_ADDRESS, PORT)
                          in redirected, "the gateway's firewall redirects TCP and UDP %d to us" % PORT,
                          repr(redirected))
        finally:
            orderly_stop(checks, seeder, run)
        left = mine(gateway.lease_mappings())
        redirected = [r for r in gateway.redirections() if r[2:] == (LAN_ADDRESS, PORT)]
        checks.expect(not left and not redirected, "after the orderly exit the gateway holds none of ours",
                      "leases %r, firewall %r" % (left, redirected))


def scenario_none(checks, seeder, folder):
    with Gateway(folder, upnp=False, natpmp=False) as gateway:
        run = seeder.start(checks, gateway)
        try:
            said = wait_until(lambda: NO_GATEWAY in seeder.log(), NO_GATEWAY_SECONDS, run)
            still = run.process.poll() is None
            checks.expect(said and still, "with no gateway plaveth says so and goes on seeding",
                          "said: %s, running: %s, %s" % (said, still, run.detail()))
        finally:
            orderly_stop(checks, seeder, run)
        count = seeder.log().count(NO_GATEWAY)
        checks.expect(count == 1, "one line says: %s (%d)" % (NO_GATEWAY, count), "\n".join(seeder.log_lines()))


def scenario_off(checks, seeder, folder):
    with Gateway(folder, upnp=True, natpmp=True) as gateway:
        run = seeder.start(checks, gateway, "--no-port-mapping")
        try:
            # The whole time the upnp scenario allows for a mapping; anything seen ends the wait early.
            seen = wait_until(lambda: HEARD.findall(gateway.log()) or mine(gateway.upnp_mappings()),
                              MAPPING_SECONDS, run)
            still = run.process.poll() is None
            checks.expect(still and not seen, "--no-port-mapping: for %d s the gateway heard no search or "
                          "request from us and holds no mapping" % MAPPING_SECONDS,
                          "running: %s, seen %r, %s" % (still, seen, run.detail()))
        finally:
            orderly_stop(checks, seeder, run)


def main():
    scenarios = {name[len("scenario_"):]: value for name, value in globals().items() if name.startswith("scenario_")}
    if len(sys.argv) != 3 or sys.argv[2] not in scenarios:
        sys.exit(__doc__)
    program, scenario = os.path.abspath(sys.argv[1]), sys.argv[2]
    missing = missing_programs() + [name for name in ("mktorrent",) if not shutil.which(name)]
    if missing:
        print("SKIP: %s not installed (scripts/setup.sh installs it)" % ", ".join(missing))
        sys.exit(77)
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="plaveth-portmap-") as work:
        seeder = Seeder(program, work)
        try:
            scenarios[scenario](checks, seeder, os.path.join(work, "gateway"))
        except Unavailable as error:
            print("SKIP: network namespaces cannot be made here (%s)" % error)
            sys.exit(77)
        except (RuntimeError, OSError, subprocess.SubprocessError) as error:
            checks.expect(False, "scenario stopped", repr(error))
    checks.finish()


if __name__ == "__main__":
    main()
