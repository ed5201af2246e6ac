#!/usr/bin/python3
"""Runs a command in a network namespace of its own whose loopback drops a given share of the UDP
datagrams arriving, at random (an nftables rule on the input hook: these kernels have no netem).
TCP and everything else pass untouched.

Usage: lossy_loopback.py PERCENT COMMAND [ARGUMENT...]
The command's exit code; 77 when no namespace can be made or nft is missing or refuses the rule.
Inside, dropped() counts the datagrams the rule has dropped so far.
"""
import re
import shutil
import subprocess
import sys

UNAVAILABLE = 77

# Inside the new namespace: loopback up, the rule, then the command (its arguments follow).
SETUP = """ip link set lo up || exit {unavailable}
nft -f - <<EOF || exit {unavailable}
table inet lossy {{
  chain input {{
    type filter hook input priority 0;
    meta l4proto udp numgen random mod 100 < {percent} counter drop
  }}
}}
EOF
exec "$@"
"""


def namespace_command():
    """The unshare command line that makes a network namespace here (directly as root, otherwise in a
    user namespace), or None."""
    if not shutil.which("unshare"):
        return None
    for how in (["--net"], ["--user", "--map-root-user", "--net"]):
        if subprocess.run(["unshare", *how, "true"], capture_output=True).returncode == 0:
            return ["unshare", *how, "--"]
    return None


def run(percent, command, timeout=None):
    """The exit code of command run where percent of the UDP datagrams on loopback are lost."""
    if not 1 <= percent <= 99:
        raise ValueError("a loss of 1 to 99 per cent")
    unshare = namespace_command()
    if unshare is None or not shutil.which("nft"):
        print("lossy_loopback: no network namespace or no nft", file=sys.stderr)
        return UNAVAILABLE
    script = SETUP.format(percent=int(percent), unavailable=UNAVAILABLE)
    return subprocess.run([*unshare, "sh", "-c", script, "lossy", *command], timeout=timeout).returncode


def dropped():
    """The UDP datagrams dropped so far in this namespace, or None outside one made by run()."""
    listed = subprocess.run(["nft", "list", "chain", "inet", "lossy", "input"], capture_output=True, text=True)
    found = re.search(r"counter packets (\d+)", listed.stdout) if listed.returncode == 0 else None
    return int(found.group(1)) if found else None


def main():
    if len(sys.argv) < 3 or not sys.argv[1].isdigit():
        print(__doc__.strip(), file=sys.stderr)
        return 2
    return run(int(sys.argv[1]), sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
