#!/usr/bin/python3
"""A publisher's executable: plaveth-pack puts a settings document into a copy of plaveth, and that
executable, run with nothing but --save, downloads the torrent its settings name (the metainfo served
over HTTP, the peers from opentracker and a libtorrent seed, all on 127.0.0.1), byte for byte. A
second instance with the same unique name ends at once while the first goes on; without a unique
name the lock is the torrent's, so a second run of the same torrent ends too; a file of another size
at the target is kept unless --yes is given.

Usage: packed_interop.py PLAVETH-PACK
Exit 77 (a skip) when opentracker is missing.
"""
import os
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_interop import LT_PEER, NAME, Swarm  # noqa: E402
from interop_util import Background, Checks, lt_add, lt_session, run_program, same_tree, served  # noqa: E402

SECONDS = 120
SETTINGS = """<?xml version="1.0"?>
<Application>
  <Option>
    <UniqueName>PlavethInterop &amp; Test</UniqueName>
    <UseFastExtension>1</UseFastExtension>
  </Option>
  <User>
    <Torrent>%s</Torrent>
    <AllowLocalIP>TRUE</AllowLocalIP>
  </User>
</Application>
"""


def pack(checks, packer, work, url, name="packed-plaveth", unique=True):
    settings = os.path.join(work, name + ".xml")
    text = SETTINGS % url
    if not unique:
        text = "\n".join(line for line in text.splitlines() if "UniqueName" not in line)
    with open(settings, "w") as f:
        f.write(text)
    packed = os.path.join(work, name)
    rc, out, err = run_program(packer, "--settings", settings, "-o", packed)
    checks.expect(rc == 0 and os.access(packed, os.X_OK), "plaveth-pack made the executable", "%s %s %s" % (rc, out, err))
    return packed


def download(checks, swarm, packed, work):
    """The packed executable alone, with a second instance started while it runs."""
    save = swarm.folder("packed-download")
    run = Background(packed, "--save", save, cwd=work)
    time.sleep(1)
    rc, out, err = run_program(packed, "--save", swarm.folder("second"), cwd=work, timeout=30)
    checks.expect(rc == 0 and "another instance" in out and run.process.poll() is None,
                  "a second instance of the same unique name says so and ends; the first goes on",
                  "exit %s, %r %r, first %s" % (rc, out, err, run.process.poll()))
    code = run.wait(SECONDS)
    problems = same_tree(os.path.join(swarm.data, NAME), os.path.join(save, NAME))
    checks.expect(code == 0 and not problems, "the packed executable downloaded byte for byte (%.1f s)"
                  % (time.monotonic() - run.started), "exit %s, %s, %s" % (code, problems[:5], run.detail()))


def same_torrent(checks, swarm, packed, work):
    """Without a unique name, a second run of the same torrent finds the first holding its lock."""
    run = Background(packed, "--save", swarm.folder("unnamed-first"), cwd=work)
    time.sleep(1)
    rc, out, err = run_program(packed, "--save", swarm.folder("unnamed-second"), cwd=work, timeout=30)
    checks.expect(rc == 0 and "another instance is downloading this torrent" in out and run.process.poll() is None,
                  "without a unique name a second run of the same torrent says so and ends; the first goes on",
                  "exit %s, %r %r, first %s" % (rc, out, err, run.process.poll()))
    code = run.wait(SECONDS)
    checks.expect(code == 0, "the first run completes", "exit %s, %s" % (code, run.detail()))


def foreign_file(checks, swarm, packed, work):
    """A file of another size where the download goes: kept (exit 4) unless --yes."""
    save = swarm.folder("foreign")
    victim = os.path.join(save, NAME, "readme.txt")
    os.makedirs(os.path.dirname(victim), exist_ok=True)
    with open(victim, "w") as f:
        f.write("a file of the user's")
    rc, out, err = run_program(packed, "--save", save, cwd=work, timeout=SECONDS)
    with open(victim) as f:
        kept = f.read() == "a file of the user's"
    checks.expect(rc == 4 and kept, "a file of another size at the target is left alone without --yes (exit 4)",
                  "exit %s, kept %s, %r %r" % (rc, kept, out, err))
    rc, out, err = run_program(packed, "--save", save, "--yes", cwd=work, timeout=SECONDS)
    problems = same_tree(os.path.join(swarm.data, NAME), os.path.join(save, NAME))
    checks.expect(rc == 0 and not problems, "with --yes it is overwritten and the download completes",
                  "exit %s, %s, %r %r" % (rc, problems[:5], out, err))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    packer = os.path.abspath(sys.argv[1])
    if not shutil.which("opentracker"):
        print("opentracker is missing")
        sys.exit(77)
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="plaveth-packed-") as work:
        swarm = Swarm(work)
        server = served(work)
        try:
            swarm.start_tracker()
            # A seed slow enough that the first instance still runs when the second starts.
            session = lt_session(**LT_PEER)
            lt_add(session, swarm.torrent, swarm.data, True).set_upload_limit(3_000_000)
            url = "http://127.0.0.1:%d/%s" % (server.server_address[1], os.path.basename(swarm.torrent))
            packed = pack(checks, packer, work, url)
            download(checks, swarm, packed, work)
            same_torrent(checks, swarm, pack(checks, packer, work, url, "unnamed-plaveth", unique=False), work)
            foreign_file(checks, swarm, packed, work)
        finally:
            server.shutdown()
            swarm.close()
    checks.finish()


if __name__ == "__main__":
    main()
