#!/usr/bin/python3
"""plaveth over message stream encryption with real peers on 127.0.0.1, checked byte for byte.

Every peer here but the last insists on the key exchange: a seed is first shown to refuse a
standard handshake, and libtorrent's peer flags (or aria2's debug log) tell which method the
exchange settled on.

Scenarios (one per run):
  lt_seed            from a libtorrent seed that allows RC4 only
  aria2_seed         from an aria2 seed requiring RC4 (--bt-require-crypto, --bt-min-crypto-level=arc4)
  transmission_seed  from a transmission-cli seed requiring encryption
  leechers           plaveth --seed serves a libtorrent leech allowing RC4 only (given our port) and
                     an aria2 leech requiring RC4 (through opentracker)
  plaintext          the exchange, then plaintext: plaveth --seed serves a libtorrent leech allowing
                     plaintext only (offers 0x01) and one allowing both (offers 0x03: we select
                     plaintext); plaveth downloads from a libtorrent seed allowing both (we offer RC4
                     first: RC4) and from one allowing plaintext only (it refuses RC4, a standard and an
                     obfuscated handshake; our last type offers plaintext)
  fallback           from a libtorrent seed that refuses the key exchange: the exchange first, then a
                     standard handshake
Usage: encrypted_interop.py PLAVETH SCENARIO
Exit 77 (a skip) when a program the scenario needs is missing.
"""
import os
import signal
import socket
import sys
import threading

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_interop import (LT_PEER, NAME, STOP_SECONDS, aria2_fetch, downloaded, lt_pull,  # noqa: E402
                              lt_trackerless, peer_of, plaveth, run_scenario)
from interop_util import (OUR_PEER_ID_PREFIX, free_port, info_hash_of, lt_session,  # noqa: E402
                          same_tree, start_aria2, start_transmission, wait_for)

TRANSFER_SECONDS = 90  # 12 MiB; a peer that never settles an exchange with us ends the wait
ARIA2_RC4 = ["--bt-require-crypto=true", "--bt-min-crypto-level=arc4"]
NEEDS = {"lt_seed": [], "aria2_seed": ["aria2c"], "transmission_seed": ["transmission-cli"],
         "leechers": ["aria2c", "opentracker"], "plaintext": [], "fallback": []}


def lt_encryption(level):
    """libtorrent settings that refuse standard handshakes both ways and allow the exchange to settle
    on the level's methods only ("rc4", "plaintext" or "both")."""
    import libtorrent as lt
    return {"out_enc_policy": int(lt.enc_policy.forced), "in_enc_policy": int(lt.enc_policy.forced),
            "allowed_enc_level": int(getattr(lt.enc_level, level))}


class PeerWatch:
    """Samples a libtorrent torrent's peers while a transfer runs: the encryption of every connection
    with plaveth (known by its peer id, so once its handshake was read): "rc4", "plaintext" or "none"."""

    def __init__(self, handle):
        self.handle = handle
        self.seen = set()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        import libtorrent as lt
        while not self.done.wait(0.01):
            for peer in self.handle.get_peer_info():
                if not bytes(peer.pid.to_bytes()).startswith(OUR_PEER_ID_PREFIX):
                    continue
                rc4, plain = peer.flags & lt.peer_info.rc4_encrypted, peer.flags & lt.peer_info.plaintext_encrypted
                self.seen.add("rc4" if rc4 else "plaintext" if plain else "none")

    def stop(self):
        self.done.set()
        self.thread.join()
        return sorted(self.seen)


def refuses_standard_handshake(port, info_hash):
    """A standard handshake for the torrent gets the connection closed without an answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(b"\x13BitTorrent protocol" + bytes(8) + info_hash + b"-XX0000-000000000000")
        try:
            return s.recv(100) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def key_exchange_lines(run):
    """plaveth's lines about connection types and the exchange, for the failure messages."""
    out, _ = run.output()
    words = ("connection type", "Key Exch", "KeyExchange", "VC ", "Handshake", "crypto", "Failed to connect")
    return [line for line in out.splitlines() if any(word in line for word in words)][-30:]


def fetched(checks, swarm, program, port, label, handle=None, expected=None):
    """plaveth downloads from the seed on port with -window (its debug lines on stdout); the
    libtorrent seed's handle, when given, tells whether our connection had the expected encryption."""
    save = swarm.folder(label.replace(" ", "-"))
    watch = PeerWatch(handle) if handle else None
    run = downloaded(checks, swarm, plaveth(program, swarm, save, *peer_of(port), "-window"), label, save,
                     TRANSFER_SECONDS)
    if watch:
        seen = watch.stop()
        checks.expect(seen == [expected], "%s: libtorrent saw our connection as %s" % (label, seen),
                      "expected %s; plaveth: %s" % (expected, key_exchange_lines(run)))
    return run


def lt_seed(checks, swarm, level):
    session, handle = swarm.lt_seed(**lt_encryption(level))
    checks.expect(refuses_standard_handshake(session.listen_port(), info_hash_of(swarm.torrent)),
                  "the libtorrent seed allowing %s refuses a standard handshake" % level)
    return session, handle


def lt_leech(checks, swarm, port, level, expected):
    """A libtorrent leech (without trackers) given plaveth's port: byte for byte, and the encryption it
    saw on the connection."""
    save = swarm.folder("lt-leech-" + level)
    session = lt_session(**LT_PEER, **lt_encryption(level))
    handle = lt_trackerless(session, swarm, save)
    watch = PeerWatch(handle)
    seconds = lt_pull(handle, port, TRANSFER_SECONDS)
    seen = watch.stop()
    problems = same_tree(os.path.join(swarm.data, NAME), os.path.join(save, NAME))
    checks.expect(handle.status().is_seeding and not problems and seen == [expected],
                  "libtorrent leech allowing %s from plaveth --seed: byte for byte in %.1f s, connection %s"
                  % (level, seconds, seen), "expected %s, %s" % (expected, problems[:5]))
    session.remove_torrent(handle)


def aria2_log(swarm, label):
    with open(os.path.join(swarm.work, label + ".log"), errors="replace") as f:
        return f.read()


def aria2_options(swarm, label):
    """RC4 required, and a debug log that tells what the exchange settled on."""
    return ARIA2_RC4 + ["--log-level=debug", "--log=" + os.path.join(swarm.work, label + ".log")]


def scenario_lt_seed(checks, program, swarm):
    session, handle = lt_seed(checks, swarm, "rc4")
    fetched(checks, swarm, program, session.listen_port(), "libtorrent seed allowing RC4 only", handle, "rc4")


def scenario_aria2_seed(checks, program, swarm):
    port = free_port()
    swarm.processes.append(start_aria2(swarm.torrent, swarm.data, port, os.path.join(swarm.work, "aria2.out"),
                                       seed=True, options=aria2_options(swarm, "aria2")))
    checks.expect(refuses_standard_handshake(port, info_hash_of(swarm.torrent)),
                  "the aria2 seed requiring RC4 refuses a standard handshake")
    run = fetched(checks, swarm, program, port, "aria2 seed requiring RC4")
    checks.expect("peer provides ARC4" in aria2_log(swarm, "aria2"), "aria2 read our offer of RC4",
                  "plaveth: %s" % key_exchange_lines(run))


def scenario_transmission_seed(checks, program, swarm):
    port = free_port()
    swarm.processes.append(start_transmission(swarm.torrent, swarm.data, port, swarm.folder("transmission"),
                                              {"encryption": 2}))
    checks.expect(refuses_standard_handshake(port, info_hash_of(swarm.torrent)),
                  "the transmission-cli seed requiring encryption refuses a standard handshake")
    fetched(checks, swarm, program, port, "transmission-cli seed requiring encryption")


def aria2_leech(checks, swarm):
    code, seconds, problems, out = aria2_fetch(swarm, TRANSFER_SECONDS, aria2_options(swarm, "aria2-leech"))
    selected = "peer prefers ARC4" in aria2_log(swarm, "aria2-leech")
    checks.expect(code == 0 and not problems and selected,
                  "aria2 leech requiring RC4 (peers from opentracker) from plaveth --seed: byte for byte in %.1f s, "
                  "RC4 selected" % seconds,
                  "exit %s, RC4 selected %s, %s, %s" % (code, selected, problems[:5], out[-600:]))


def serving(checks, program, swarm, serve):
    """plaveth --seed on a port of its own while serve(port) runs; then it ends on SIGTERM with exit 0."""
    port = free_port()
    seed = plaveth(program, swarm, swarm.data, "--seed", "--port", str(port), "-window")
    try:
        wait_for(port)
        serve(port)
        still = seed.process.poll() is None
        code, seconds = seed.stop(signal.SIGTERM, STOP_SECONDS + 10)
        checks.expect(still and code == 0 and seconds < STOP_SECONDS,
                      "plaveth --seed ends on SIGTERM with exit 0 in %.1f s" % seconds,
                      "running: %s, exit %s, %s" % (still, code, seed.detail()))
        if checks.failures:
            print("plaveth --seed: %s" % "\n  ".join(key_exchange_lines(seed)))
    finally:
        if seed.process.poll() is None:
            seed.process.kill()


def scenario_leechers(checks, program, swarm):
    swarm.start_tracker()

    def serve(port):
        lt_leech(checks, swarm, port, "rc4", "rc4")
        aria2_leech(checks, swarm)
    serving(checks, program, swarm, serve)


def scenario_plaintext(checks, program, swarm):
    def serve(port):
        lt_leech(checks, swarm, port, "plaintext", "plaintext")
        lt_leech(checks, swarm, port, "both", "plaintext")
    serving(checks, program, swarm, serve)
    session, handle = lt_seed(checks, swarm, "both")
    fetched(checks, swarm, program, session.listen_port(), "libtorrent seed allowing both", handle, "rc4")
    session, handle = lt_seed(checks, swarm, "plaintext")
    run = fetched(checks, swarm, program, session.listen_port(), "libtorrent seed allowing plaintext only", handle,
                  "plaintext")
    out, _ = run.output()
    checks.expect("trying [PlainText]" in out, "plaveth reached it with its last connection type, PlainText",
                  str(key_exchange_lines(run)))


def scenario_fallback(checks, program, swarm):
    import libtorrent as lt
    disabled = int(lt.enc_policy.disabled)
    session, handle = swarm.lt_seed(out_enc_policy=disabled, in_enc_policy=disabled)
    run = fetched(checks, swarm, program, session.listen_port(), "libtorrent seed refusing the exchange",
                  handle, "none")
    out, _ = run.output()
    checks.expect("connection type [PE]" in out, "plaveth tried the exchange first", str(key_exchange_lines(run)))


def main():
    run_scenario(__doc__, NEEDS, globals(), "plaveth-encrypted-")


if __name__ == "__main__":
    main()
