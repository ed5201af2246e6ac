#!/usr/bin/python3
"""UDT transfers on loopback between our UDT (udt-check) and UDT4 (libudt-peer, on Debian's libudt):
50 MiB each way at once, byte for byte, with a time limit.

  libudt_to_libudt   libudt-peer connects to libudt-peer: the control that proves the harness
  libudt_to_us       libudt-peer connects to udt-check
  us_to_libudt       udt-check connects to libudt-peer
  us_to_us           udt-check connects to udt-check
  libudt_lossy       libudt_to_libudt where loopback drops 5% of the UDP datagrams at random, 4 MiB
                     each way: UDT4 takes each loss for congestion and slows to a few hundred KB/s,
                     and now and then breaks the connection (3 tries)
  us_lossy           us_to_us the same way, 50 MiB each way
  mismatch           libudt_to_libudt with the connector's patterns one seed off: an end must find
                     the first byte wrong and neither may succeed (the verification can fail; the
                     first end to fail breaks the connection, so the other may only see that)

Usage: udt_interop.py LIBUDT_PEER UDT_CHECK SCENARIO [--expect-loss]
(a program given as "none" is missing). --expect-loss: run inside lossy_loopback.py, and fail
unless datagrams were dropped. Exit 77 when a program the scenario needs is missing, or no lossy
namespace can be made.
"""
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossy_loopback  # noqa: E402

BYTES = 50 << 20
SEED = 2300
LIMIT = 120  # seconds, each program's own limit
LOSSY_LIMIT = 240
LOSS_PERCENT = 5
CONTROL_TRIES = 3
SKIP = 77

# scenario: (server, connector, loss in per cent, bytes each way)
SCENARIOS = {
    "libudt_to_libudt": ("libudt", "libudt", 0, BYTES),
    "libudt_to_us": ("us", "libudt", 0, BYTES),
    "us_to_libudt": ("libudt", "us", 0, BYTES),
    "us_to_us": ("us", "us", 0, BYTES),
    "libudt_lossy": ("libudt", "libudt", LOSS_PERCENT, 4 << 20),
    "us_lossy": ("us", "us", LOSS_PERCENT, BYTES),
    "mismatch": ("libudt", "libudt", 0, 1 << 20),
}


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def start_server(program, size, seed, limit):
    """The serving program, running, and the port it listens on."""
    err = tempfile.TemporaryFile()
    server = subprocess.Popen([program, "--limit", str(limit), "serve", "0", str(size), str(seed)],
                              stdout=subprocess.PIPE, stderr=err, text=True)
    first = server.stdout.readline()  # bounded by the program's own limit
    if not first.startswith("listening "):
        server.kill()
        server.wait()
        err.seek(0)
        fail("the server did not listen: %r, stderr %r" % (first, err.read().decode("utf-8", "replace")))
    return server, err, int(first.split()[1])


def transfer(server_program, connector_program, size, seed, connector_seed, limit):
    """Exit code, stdout and stderr of the server and of the connector."""
    server, server_err, port = start_server(server_program, size, seed, limit)
    connector = subprocess.run([connector_program, "--limit", str(limit), "connect", "127.0.0.1", str(port),
                                str(size), str(connector_seed)], capture_output=True, text=True, timeout=limit + 30)
    try:
        server_out, _ = server.communicate(timeout=limit + 30)
    except subprocess.TimeoutExpired:
        server.kill()
        server_out, _ = server.communicate()
    server_err.seek(0)
    return ((server.returncode, server_out, server_err.read().decode("utf-8", "replace")),
            (connector.returncode, connector.stdout, connector.stderr))


def check_complete(results, size):
    """Both ends moved every byte; a failure names what each end said, since the first to fail
    breaks the connection and the other may only see that."""
    expected = "ok sent %d received %d" % (size, size)
    failed = [(name, code, out, err) for name, (code, out, err) in zip(("server", "connector"), results)
              if code != 0 or expected not in out.splitlines()]
    if failed:
        fail("; ".join("%s: exit %s, stdout %r, stderr %r" % (name, code, out[-400:], err[-600:])
                       for name, code, out, err in failed) + " (expected %r)" % expected)
    for name in ("server", "connector"):
        print("%s: %s" % (name, expected))


def check_mismatch(results):
    found = 0
    for name, (code, out, err) in zip(("server", "connector"), results):
        if code != 1 or "ok " in out:
            fail("the %s should have failed: exit %s, stdout %r, stderr %r" % (name, code, out, err))
        found += "error: receive: wrong byte at offset 0" in err
    if not found:
        fail("no end found the first byte wrong: %r" % (results,))
    print("ends that found the wrong bytes: %d" % found)


def run_scenario(programs, scenario, expect_loss):
    server_side, connector_side, loss, size = SCENARIOS[scenario]
    if scenario == "mismatch":
        check_mismatch(transfer(programs[server_side], programs[connector_side], size, SEED, SEED + 1, LIMIT))
        return 0
    if loss and not expect_loss:
        # The same scenario again, inside a namespace whose loopback loses datagrams.
        command = [sys.executable, os.path.abspath(__file__), programs["libudt"], programs["us"], scenario,
                   "--expect-loss"]
        # UDT4 itself now and then breaks a connection under loss: its control has a few tries.
        tries = CONTROL_TRIES if server_side == connector_side == "libudt" else 1
        for attempt in range(1, tries + 1):
            code = lossy_loopback.run(loss, command, timeout=LOSSY_LIMIT + 60)
            if code in (0, SKIP):
                return code
            print("try %d of %d failed" % (attempt, tries))
        fail("the transfer with %d%% loss failed" % loss)
    # libudt_lossy keeps the plain limit (several times its usual 30 s), so that its tries fit the test's.
    limit = LOSSY_LIMIT if scenario == "us_lossy" else LIMIT
    results = transfer(programs[server_side], programs[connector_side], size, SEED, SEED, limit)
    check_complete(results, size)
    if expect_loss:
        dropped = lossy_loopback.dropped()
        if not dropped:
            fail("no datagram was dropped (counter %r): the loss rule did not act" % dropped)
        print("datagrams dropped: %d" % dropped)
    return 0


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[3] not in SCENARIOS or sys.argv[4:] not in ([], ["--expect-loss"]):
        print(__doc__.strip())
        return 2
    programs = {"libudt": sys.argv[1], "us": sys.argv[2]}
    server_side, connector_side = SCENARIOS[sys.argv[3]][:2]
    for side in (server_side, connector_side):
        if not os.access(programs[side], os.X_OK):
            print("%s is missing: no %s" % (programs[side], sys.argv[3]))
            return SKIP
    return run_scenario(programs, sys.argv[3], len(sys.argv) == 5)


if __name__ == "__main__":
    sys.exit(main())
