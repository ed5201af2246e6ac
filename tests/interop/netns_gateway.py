#!/usr/bin/python3
"""An internet gateway of the test's own: miniupnpd (nftables) in a network namespace, with a LAN
namespace behind it. Nothing touches the host's network: both namespaces are made and deleted here.

  LAN namespace   lan0 192.168.77.2/24, default route via 192.168.77.1
  gateway         lan0 192.168.77.1/24 (miniupnpd's listening_ip), wan0 with WAN_ADDRESS (its
                  ext_ifname)

Usage: netns_gateway.py --self-check   (upnpc and natpmpc against the gateway, no plaveth)
Exit 77 (a skip) when a program is missing or namespaces cannot be made.
"""
import collections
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
from interop_util import Background, Checks  # noqa: E402

MINIUPNPD = "/usr/sbin/miniupnpd"
PROGRAMS = ["ip", "ss", "nft", MINIUPNPD, "upnpc", "natpmpc"]
GATEWAY_ADDRESS = "192.168.77.1"
LAN_ADDRESS = "192.168.77.2"
OTHER_ADDRESS = "192.168.77.3"
# miniupnpd refuses to forward behind a reserved or private address (the documentation ranges
# 192.0.2/24, 198.51.100/24 and 203.0.113/24 included), so the WAN side takes a public one. It exists
# only inside the gateway namespace, which has no way out.
WAN_ADDRESS = "100.128.0.1"
HTTP_PORT = 5000
NATPMP_PORT = 5351
SSDP_PORT = 1900
DESCRIPTION_URL = "http://%s:%d/rootDesc.xml" % (GATEWAY_ADDRESS, HTTP_PORT)
START_SECONDS = 10
# The chains miniupnpd fills, under the names it uses by default; what the package's nft_init.sh
# would make (that script needs a helper shipped only with the daemon's service package).
NFT_TABLES = """table inet filter {
  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
"""
# One forwarding: lease is the seconds left (None when the source does not tell).
Mapping = collections.namedtuple("Mapping", "protocol external_port client internal_port description lease")
UPNPC_LINE = re.compile(r"^\s*\d+\s+(TCP|UDP)\s+(\d+)->([\d.]+):(\d+)\s+'(.*)'\s+'.*'\s+(\d+)\s*$")
NFT_REDIRECT = re.compile(r"@nh,72,8 (0x[0-9a-f]+) th dport (\d+) dnat ip to ([\d.]+):(\d+)")
NFT_PROTOCOLS = {"0x6": "TCP", "0x11": "UDP"}


class Unavailable(Exception):
    """Namespaces cannot be made here: the caller skips."""


def missing_programs():
    return [name for name in PROGRAMS if not shutil.which(name)]


def namespaces():
    return [line.split()[0] for line in run("ip", "netns", "list").splitlines() if line.strip()]


def run(*command, check=True, timeout=30):
    """Runs a command; its stdout as text."""
    done = subprocess.run(command, capture_output=True, timeout=timeout)
    if check and done.returncode != 0:
        raise RuntimeError("%s: exit %d, %s" % (" ".join(command), done.returncode,
                                                 done.stderr.decode("utf-8", "replace").strip()[-400:]))
    return done.stdout.decode("utf-8", "replace")


class Gateway:
    """Two namespaces joined by a veth pair; with upnp or natpmp on, miniupnpd runs in the gateway.

    with Gateway(folder, upnp=True, natpmp=True) as gateway: ...
    Leaving the block stops miniupnpd and deletes both namespaces, after a failure too."""

    def __init__(self, folder, upnp=True, natpmp=True):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.upnp, self.natpmp = upnp, natpmp
        self.gw = "pv-gw-%d" % os.getpid()
        self.lan = "pv-lan-%d" % os.getpid()
        self.made = []
        self.daemon = None
        self.leases = os.path.join(folder, "miniupnpd.leases")

    def __enter__(self):
        try:
            self.make_namespaces()
            if self.upnp or self.natpmp:
                self.start_daemon()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_):
        self.close()

    def make_namespaces(self):
        for name in (self.gw, self.lan):
            # One of our names that exists now was left by a run killed before it could delete it
            # (its process id was ours).
            if name in namespaces():
                run("ip", "netns", "del", name)
            done = subprocess.run(["ip", "netns", "add", name], capture_output=True)
            if done.returncode != 0:
                raise Unavailable("ip netns add: %s" % done.stderr.decode("utf-8", "replace").strip())
            self.made.append(name)
        run("ip", "link", "add", "lan0", "netns", self.gw, "type", "veth", "peer", "name", "lan0", "netns", self.lan)
        # The WAN side is a veth pair within the gateway: the dummy driver is missing in containers.
        run("ip", "link", "add", "wan0", "netns", self.gw, "type", "veth", "peer", "name", "wan1", "netns", self.gw)
        for namespace, device, address in ((self.gw, "lan0", GATEWAY_ADDRESS), (self.lan, "lan0", LAN_ADDRESS),
                                           (self.gw, "wan0", WAN_ADDRESS)):
            run("ip", "-n", namespace, "addr", "add", address + "/24", "dev", device)
        for namespace, device in ((self.gw, "lo"), (self.gw, "lan0"), (self.gw, "wan0"), (self.gw, "wan1"),
                                  (self.lan, "lo"), (self.lan, "lan0")):
            run("ip", "-n", namespace, "link", "set", device, "up")
        run("ip", "-n", self.lan, "route", "add", "default", "via", GATEWAY_ADDRESS)

    def config(self):
        """miniupnpd's settings: no secure mode, so that a test can map a port to another machine
        of the LAN, and a client that would touch another machine's entry is let do it and seen."""
        path = os.path.join(self.folder, "miniupnpd.conf")
        with open(path, "w") as f:
            f.write("ext_ifname=wan0\nlistening_ip=lan0\nport=%d\n" % HTTP_PORT)
            f.write("enable_upnp=%s\nenable_natpmp=%s\n" % ("yes" if self.upnp else "no",
                                                          "yes" if self.natpmp else "no"))
            f.write("secure_mode=no\nsystem_uptime=yes\nlease_file=%s\n" % self.leases)
            f.write("uuid=6f1d2c3b-77aa-4e0f-9b1c-0123456789ab\n")
            f.write("allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n")
        return path

    def start_daemon(self):
        subprocess.run(["ip", "netns", "exec", self.gw, "nft", "-f", "-"], input=NFT_TABLES.encode(),
                       check=True, capture_output=True)
        self.daemon = Background("ip", "netns", "exec", self.gw, MINIUPNPD, "-d", "-f", self.config(),
                                 "-P", os.path.join(self.folder, "miniupnpd.pid"), cwd=self.folder)
        wanted = ([("tcp", HTTP_PORT), ("udp", SSDP_PORT)] if self.upnp else []) + \
            ([("udp", NATPMP_PORT)] if self.natpmp else [])
        deadline = time.monotonic() + START_SECONDS
        while not all(self.listens(kind, port) for kind, port in wanted):
            if time.monotonic() > deadline or self.daemon.process.poll() is not None:
                raise RuntimeError("miniupnpd does not listen: " + self.daemon.detail())
            time.sleep(0.05)

    def listens(self, kind, port):
        flag = "-Hltn" if kind == "tcp" else "-Hlun"
        return bool(run("ip", "netns", "exec", self.gw, "ss", flag, "sport = :%d" % port).strip())

    def close(self):
        if self.daemon and self.daemon.process.poll() is None:
            self.daemon.stop(signal.SIGTERM, 10)
        for name in reversed(self.made):
            run("ip", "netns", "del", name, check=False)
        self.made.clear()

    def log(self):
        """What miniupnpd has said so far (it logs every request it gets)."""
        return "".join(self.daemon.output()) if self.daemon else ""

    def in_lan(self, *command, **options):
        """A command run in the LAN namespace: its stdout."""
        return run("ip", "netns", "exec", self.lan, *command, **options)

    def lan_command(self, *command):
        """The command line that runs a program in the LAN namespace (for Background)."""
        return ["ip", "netns", "exec", self.lan, *command]

    def upnp_mappings(self):
        """The forwardings `upnpc -l` lists from the LAN (no discovery: the device URL is known)."""
        out = self.in_lan("upnpc", "-u", DESCRIPTION_URL, "-l", check=False)
        if "ExternalIPAddress" not in out:
            raise RuntimeError("upnpc -l found no gateway: " + out[-400:])
        found = []
        for line in out.splitlines():
            match = UPNPC_LINE.match(line)
            if match:
                protocol, external, client, internal, description, lease = match.groups()
                found.append(Mapping(protocol, int(external), client, int(internal), description, int(lease)))
        return found

    def upnp_add(self, client, port, external_port, protocol, lease, description):
        """AddPortMapping through upnpc from the LAN; true when the gateway took it."""
        out = self.in_lan("upnpc", "-u", DESCRIPTION_URL, "-e", description, "-a", client, str(port),
                          str(external_port), protocol, str(lease), check=False)
        return "is redirected to internal %s:%d" % (client, port) in out

    def upnp_delete(self, external_port, protocol):
        out = self.in_lan("upnpc", "-u", DESCRIPTION_URL, "-d", str(external_port), protocol, check=False)
        return "returned : 0" in out

    def lease_mappings(self):
        """The forwardings miniupnpd holds, from its lease file (UPnP and NAT-PMP alike); lines of
        PROTOCOL:EXTERNAL:CLIENT:INTERNAL:EXPIRY:DESCRIPTION, the expiry in seconds since 1970."""
        try:
            with open(self.leases) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        found = []
        now = time.time()
        for line in lines:
            parts = line.split(":", 5)
            if len(parts) == 6:
                expiry = int(parts[4])
                found.append(Mapping(parts[0], int(parts[1]), parts[2], int(parts[3]), parts[5],
                                     round(expiry - now) if expiry else None))
        return found

    def redirections(self):
        """The port redirections in the gateway's firewall: (protocol, external port, client, port)."""
        out = run("ip", "netns", "exec", self.gw, "nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd")
        return sorted((NFT_PROTOCOLS.get(protocol, protocol), int(external), client, int(internal))
                      for protocol, external, client, internal in NFT_REDIRECT.findall(out))


def self_check(checks, folder):
    """upnpc and natpmpc against the gateway: what the plaveth scenarios rely on."""
    with Gateway(os.path.join(folder, "upnp"), upnp=True, natpmp=True) as gateway:
        checks.expect(gateway.upnp_mappings() == [], "a new gateway lists no mapping")
        added = gateway.upnp_add(LAN_ADDRESS, 6881, 6881, "TCP", 3600, "self check")
        listed = gateway.upnp_mappings()
        mine = [m for m in listed if m[:5] == ("TCP", 6881, LAN_ADDRESS, 6881, "self check")]
        checks.expect(added and len(mine) == 1 and 3500 < mine[0].lease <= 3600,
                      "upnpc -a: upnpc -l lists TCP 6881 -> %s:6881 with its lease" % LAN_ADDRESS, repr(listed))
        checks.expect(("TCP", 6881, LAN_ADDRESS, 6881) in gateway.redirections(),
                      "the gateway's firewall redirects it", repr(gateway.redirections()))
        checks.expect([m[:4] for m in gateway.lease_mappings()] == [("TCP", 6881, LAN_ADDRESS, 6881)],
                      "its lease file holds it", repr(gateway.lease_mappings()))
        checks.expect("GetGenericPortMappingEntry" in gateway.log(), "the gateway logs the requests it gets")
        checks.expect(gateway.upnp_delete(6881, "TCP") and gateway.upnp_mappings() == [] and
                      gateway.redirections() == [], "upnpc -d removes it", repr(gateway.upnp_mappings()))
        other = gateway.upnp_add(OTHER_ADDRESS, 6881, 6881, "TCP", 7200, "other machine")
        listed = gateway.upnp_mappings()
        checks.expect(other and [m[:5] for m in listed] == [("TCP", 6881, OTHER_ADDRESS, 6881, "other machine")],
                      "a mapping for another machine of the LAN (%s), asked from %s" % (OTHER_ADDRESS, LAN_ADDRESS),
                      repr(listed))
        refused = not gateway.upnp_add(LAN_ADDRESS, 6881, 6881, "TCP", 3600, "self check")
        checks.expect(refused and [m[:5] for m in gateway.upnp_mappings()] == [m[:5] for m in listed],
                      "the same port for us is refused (conflict), the other's entry stays",
                      repr(gateway.upnp_mappings()))
    with Gateway(os.path.join(folder, "natpmp"), upnp=False, natpmp=True) as gateway:
        out = gateway.in_lan("natpmpc", "-a", "6881", "6881", "tcp", "3600", check=False)
        held = gateway.lease_mappings()
        checks.expect("Mapped public port 6881 protocol TCP to local port 6881" in out and len(held) == 1 and
                      held[0][:4] == ("TCP", 6881, LAN_ADDRESS, 6881) and 3500 < held[0].lease <= 3600,
                      "UPnP off: natpmpc maps TCP 6881, the lease file holds it", out[-300:] + repr(held))
        checks.expect(gateway.redirections() == [("TCP", 6881, LAN_ADDRESS, 6881)],
                      "the gateway's firewall redirects it", repr(gateway.redirections()))
        gateway.in_lan("natpmpc", "-a", "6881", "6881", "tcp", "0", check=False)
        checks.expect(gateway.lease_mappings() == [] and gateway.redirections() == [],
                      "natpmpc with lifetime 0 removes it", repr(gateway.lease_mappings()))
        mappings = gateway.in_lan("upnpc", "-u", DESCRIPTION_URL, "-l", check=False)
        checks.expect("ExternalIPAddress" not in mappings, "UPnP off: upnpc finds no gateway")
    for name in (gateway.gw, gateway.lan):
        checks.expect(name not in namespaces(), "namespace %s deleted" % name)


def main():
    if sys.argv[1:] != ["--self-check"]:
        sys.exit(__doc__)
    missing = missing_programs()
    if missing:
        print("SKIP: %s not installed (scripts/setup.sh installs it)" % ", ".join(missing))
        sys.exit(77)
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="plaveth-gateway-") as folder:
        try:
            self_check(checks, folder)
        except Unavailable as error:
            print("SKIP: no network namespaces here (%s)" % error)
            sys.exit(77)
    checks.finish()


if __name__ == "__main__":
    main()
