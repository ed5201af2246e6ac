#!/usr/bin/python3
"""The plaveth-pack command line: options, pack -> list -> extract round trips, repacking, and clean
one-line failures for damaged or missing input.

Usage: pack_cli.py PLAVETH_PACK
"""
import os
import random
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interop_util import problems_exit  # noqa: E402


def run(program, *args, cwd=None):
    done = subprocess.run([program] + list(args), capture_output=True, cwd=cwd, timeout=60)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def option_cases(program, work):
    """Bad options print the usage and exit 2; --help exits 0."""
    problems = []
    settings = os.path.join(work, "settings.xml")
    cases = [
        ([], "packing needs --settings and -o"),
        (["--settings", settings], "packing needs --settings and -o"),
        (["--setings", settings, "-o", "x"], "unknown option '--setings'"),
        (["--settings", settings, "--settings", settings, "-o", "x"], "repeated option '--settings'"),
        (["--settings"], "missing value after '--settings'"),
        (["--add"], "missing FILE after '--add'"),
        (["--settings", settings, "--add", "=name", "-o", "x"], "unusable member '=name'"),
        (["--settings", settings, "--add", "file=", "-o", "x"], "unusable member 'file='"),
        (["--list", "x", "--add", settings], "not with --list or --extract"),
        (["--list", "x", "-o", "y"], "not with --list: '-o'"),
        (["--list", "x", "--extract", "x", "n"], "repeated option '--extract'"),
        (["--extract", "x"], "missing NAME after '--extract'"),
        (["--list", "x", "stray"], "unexpected argument 'stray'"),
    ]
    for args, want in cases:
        rc, out, err = run(program, *args, cwd=work)
        if rc != 2 or want not in err or "usage: plaveth-pack" not in err or out:
            problems.append("%r: exit %d, stdout %r, stderr %r" % (args, rc, out[:200], err[:300]))
    rc, out, err = run(program, "--help")
    if rc != 0 or b"usage: plaveth-pack" not in out:
        problems.append("--help: exit %d, stdout %r" % (rc, out[:200]))
    return problems


def listing(program, packed):
    """Members of --list as (stored size, size, codec)."""
    rc, out, err = run(program, "--list", packed)
    if rc != 0:
        return None, err
    lines = out.decode().splitlines()
    rows = sorted((int(f[1]), int(f[2]), f[3]) for f in (line.split() for line in lines[1:]))
    return (lines[0], rows), err


def round_trip_cases(program, work):
    """Packed members come back byte for byte under their names in any case and with either
    separator; text is compressed, random bytes stored; the packed program still runs."""
    problems = []
    rng = random.Random(5)
    files = {
        "settings.xml": b"<Application><Option Name=\"UniqueName\" Value=\"demo\"/></Application>\n" * 20,
        "license.txt": read("/usr/share/common-licenses/GPL-3"),
        "noise.bin": bytes(rng.getrandbits(8) for _ in range(20000)),
        "tagged.bin": b"FFC@" + bytes(rng.getrandbits(8) for _ in range(300)),  # stored it would read as a stream
        "one.bin": b"x",
    }
    for name, data in files.items():
        write(os.path.join(work, name), data)
    packed = os.path.join(work, "packed")
    args = ["--settings", os.path.join(work, "settings.xml"), "--add", os.path.join(work, "license.txt"),
            "--add", os.path.join(work, "noise.bin") + "=Images/Noise.bin", "--add",
            os.path.join(work, "tagged.bin") + "=tagged.bin", "--add", os.path.join(work, "one.bin"), "-o", packed]
    rc, out, err = run(program, *args)
    if rc != 0 or out or err:
        return ["pack: exit %d, stdout %r, stderr %r" % (rc, out[:200], err[:300])]
    plaveth = os.path.join(os.path.dirname(os.path.abspath(program)), "plaveth")
    if read(packed)[:os.path.getsize(plaveth)] != read(plaveth):
        problems.append("the packed file does not begin with the plaveth program")
    if not os.access(packed, os.X_OK):
        problems.append("the packed program is not executable")
    rc, out, _ = run(packed, "--help")
    if rc != 0 or b"usage: plaveth" not in out:
        problems.append("the packed program does not run: exit %d" % rc)

    got, err = listing(program, packed)
    if got is None:
        return problems + ["--list: %s" % err]
    head, rows = got
    license = len(files["license.txt"])
    want_codecs = sorted([(len(files["noise.bin"]), len(files["noise.bin"]), "stored"), (1, 1, "stored")])
    stored = sorted(r for r in rows if r[2] == "stored")
    compressed = {r[1]: r for r in rows if r[2] == "Comp2"}
    if head != "members: 5" or stored != want_codecs:
        problems.append("--list: %r %r" % (head, rows))
    if license not in compressed or not compressed[license][0] < 0.4 * license:
        problems.append("license.txt not compressed below 40%%: %r" % rows)
    if len(files["tagged.bin"]) not in compressed:
        problems.append("a file beginning with the codec's tag is stored as it is: %r" % rows)

    for name, asked in [("settings.xml", "SETTINGS.XML"), ("license.txt", "License.Txt"),
                        ("noise.bin", "images\\noise.bin"), ("noise.bin", "IMAGES/NOISE.BIN"),
                        ("tagged.bin", "tagged.bin"), ("one.bin", "one.bin")]:
        rc, out, err = run(program, "--extract", packed, asked)
        if rc != 0 or out != files[name]:
            problems.append("--extract %s: exit %d, %d bytes, stderr %r" % (asked, rc, len(out), err[:200]))
    target = os.path.join(work, "extracted")
    rc, out, err = run(program, "--extract", packed, "license.txt", "-o", target)
    if rc != 0 or out or read(target) != files["license.txt"]:
        problems.append("--extract -o: exit %d, stderr %r" % (rc, err[:200]))
    return problems + repack_cases(program, work, packed, plaveth)


def repack_cases(program, work, packed, plaveth):
    """Packing from a packed program replaces its container instead of stacking a second one."""
    problems = []
    settings = os.path.join(work, "small.xml")
    write(settings, b"<Application/>")
    again = os.path.join(work, "again")
    rc, _, err = run(program, "--settings", settings, "--from", packed, "-o", again)
    got, _ = listing(program, again)
    if rc != 0 or got is None or got[0] != "members: 1":
        problems.append("repack: exit %d, listing %r, stderr %r" % (rc, got, err[:200]))
    direct = os.path.join(work, "direct")
    run(program, "--settings", settings, "-o", direct)
    if not os.path.exists(direct) or read(again) != read(direct):
        problems.append("repacking differs from packing the plain program")
    if os.path.getsize(again) != os.path.getsize(plaveth) + 24 + 8 + 8 + 14 + 4 + 8:
        problems.append("repacked size %d" % os.path.getsize(again))
    return problems


def failure_cases(program, work):
    """Missing or unusable input and damaged containers: exit 1 with one line, nothing on stdout."""
    problems = []
    settings = os.path.join(work, "settings.xml")
    empty = os.path.join(work, "empty")
    write(empty, b"")
    packed = os.path.join(work, "packed")
    plaveth = os.path.join(os.path.dirname(os.path.abspath(program)), "plaveth")
    data = bytearray(read(packed))
    container = os.path.getsize(plaveth)
    damaged = os.path.join(work, "damaged")
    data[container + (len(data) - container) // 2] ^= 0x40
    write(damaged, bytes(data))
    cut = os.path.join(work, "cut")
    write(cut, read(packed)[:-3])
    out_file = os.path.join(work, "out")
    cases = [
        (["--settings", os.path.join(work, "missing.xml"), "-o", out_file], "cannot be opened"),
        (["--settings", empty, "-o", out_file], "empty"),
        (["--settings", settings, "--add", settings, "-o", out_file], "has the key of an earlier member"),
        (["--settings", settings, "--from", os.path.join(work, "nothing"), "-o", out_file], "nothing"),
        (["--settings", settings, "-o", os.path.join(work, "no", "such", "dir", "out")], "cannot be written"),
        (["--list", plaveth], "doesn't contain FFS data"),
        (["--list", damaged], "FFS: CMatch2 Fail"),
        (["--list", cut], "FFS"),
        (["--extract", packed, "absent.bmp"], "absent.bmp"),
        (["--extract", damaged, "settings.xml"], "FFS: CMatch2 Fail"),
    ]
    for args, want in cases:
        rc, out, err = run(program, *args)
        if rc != 1 or out or want not in err or len(err.splitlines()) != 1 or "plaveth-pack:" not in err:
            problems.append("%r: exit %d, stdout %r, stderr %r" % (args, rc, out[:100], err[:300]))
    return problems


def unrunnable_settings_cases(program, work):
    """Settings the packed program could not use are refused when packing: exit 1, one line, and no
    output left behind (not even the temporary it is written to)."""
    problems = []
    big = os.path.join(work, "big.xml")
    document = b"<Application><User><Torrent>x.torrent</Torrent></User></Application>"
    write(big, document + b" " * (16 * 1024 * 1024 + 1 - len(document)))
    cases = [
        (big, "larger than the 16 MiB of settings the program reads"),
        (b"just some words, no markup\n", "not a settings document"),
        (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", "not a settings document"),
        (b"<Application>\x00<User><Torrent>x</Torrent></User></Application>", "not a settings document"),
        (b"<Settings><User><Torrent>x.torrent</Torrent></User></Settings>", "not a settings document"),
    ]
    out_file = os.path.join(work, "unrunnable")
    for settings, want in cases:
        if isinstance(settings, bytes):
            path = os.path.join(work, "bad.xml")
            write(path, settings)
        else:
            path = settings
        rc, out, err = run(program, "--settings", path, "-o", out_file)
        left = [name for name in os.listdir(work) if name.startswith("unrunnable")]
        if rc != 1 or out or want not in err or len(err.splitlines()) != 1 or left:
            problems.append("settings %r: exit %d, stderr %r, left %r" % (settings[:40], rc, err[:300], left))
    # The largest document the program reads is still packed.
    with open(big, "r+b") as f:
        f.truncate(16 * 1024 * 1024)
    rc, _, err = run(program, "--settings", big, "-o", out_file)
    if rc != 0:
        problems.append("settings of exactly 16 MiB: exit %d, stderr %r" % (rc, err[:300]))
    return problems


# Started from a fresh interpreter: a child's peak resident set starts at its parent's peak.
PEAK_OF = """
import os, subprocess, sys
with open(os.devnull, "wb") as null:
    pid = subprocess.Popen(sys.argv[1:], stdout=null, stderr=null).pid
    _, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024)
"""


def peak_of(args):
    """Exit code and peak resident set (bytes) of one run."""
    done = subprocess.run([sys.executable, "-c", PEAK_OF, *args], capture_output=True, timeout=120, check=True)
    code, peak = done.stdout.split()
    return int(code), int(peak)


def large_member_cases(program, work):
    """A member far larger than the encoder's window is streamed through it: packing it holds a small
    part of it in memory over the program's own (reading the whole member in once needs more than
    its size), and it comes back byte for byte."""
    problems = []
    member = os.path.join(work, "large.bin")
    size = 64 * 1024 * 1024
    rng = random.Random(8)
    with open(member, "wb") as f:
        f.truncate(size - 3 * 1024 * 1024)  # zeros: long matches through every slide of the window
        f.seek(0, os.SEEK_END)
        block = bytes(rng.getrandbits(8) for _ in range(64 * 1024))
        for k in range(48):  # random blocks, each repeated once a little later
            f.write(block[k:] + block[:k] if k % 2 else block)
    packed = os.path.join(work, "large-packed")
    # The program's own footprint (its code, the sanitizers' tables) is measured without the member.
    rc, base = peak_of([program, "--settings", os.path.join(work, "settings.xml"), "-o", packed])
    if rc != 0:
        return ["packing the settings alone: exit %d" % rc]
    rc, peak = peak_of([program, "--settings", os.path.join(work, "settings.xml"), "--add", member, "-o", packed])
    if rc != 0:
        return ["packing a 64 MiB member: exit %d" % rc]
    if peak - base >= size // 2:
        problems.append("packing a 64 MiB member peaked at %d MiB over the %d MiB of the program alone" %
                        (peak >> 20, base >> 20))
    rc, out, err = run(program, "--extract", packed, "large.bin")
    if rc != 0 or out != read(member):
        problems.append("the 64 MiB member does not come back: exit %d, %d bytes, %r" % (rc, len(out), err[:200]))
    os.remove(member)
    return problems


def cut_program_cases(program, work):
    """A packed program that lost its end (a download cut short) packs again as its program; one cut
    inside the program itself is refused."""
    problems = []
    plaveth = os.path.join(os.path.dirname(os.path.abspath(program)), "plaveth")
    settings = os.path.join(work, "small.xml")  # direct's
    direct = os.path.join(work, "direct")
    packed = os.path.join(work, "packed")
    cut = os.path.join(work, "cut-packed")
    write(cut, read(packed)[:os.path.getsize(plaveth) + 40])
    again = os.path.join(work, "from-cut")
    rc, _, err = run(program, "--settings", settings, "--from", cut, "-o", again)
    if rc != 0 or read(again) != read(direct):
        problems.append("packing from a cut packed program: exit %d, stderr %r" % (rc, err[:300]))
    short = os.path.join(work, "short-program")
    write(short, read(plaveth)[:-100])
    rc, out, err = run(program, "--settings", settings, "--from", short, "-o", again + "2")
    if rc != 1 or "cut short" not in err or os.path.exists(again + "2"):
        problems.append("packing from a cut program: exit %d, stderr %r" % (rc, err[:300]))
    return problems


def truncated_program_cases(program, work):
    """A packed program cut anywhere in its container (a download cut short) says it is damaged and
    exits 3; it never takes itself for the plain program and prints the usage."""
    problems = []
    plaveth = os.path.join(os.path.dirname(os.path.abspath(program)), "plaveth")
    packed = os.path.join(work, "whole")
    rc, _, err = run(program, "--settings", os.path.join(work, "settings.xml"), "--add",
                     "/usr/share/common-licenses/GPL-3", "-o", packed)
    if rc != 0:
        return ["pack: exit %d, stderr %r" % (rc, err[:300])]
    data = read(packed)
    start = os.path.getsize(plaveth)
    cuts = [("in the tag", start + 2), ("after the tag", start + 4), ("in the header", start + 10),
            ("in the directory", start + 30), ("in the members", (start + len(data)) // 2),
            ("in the CRC", len(data) - 10), ("in the trailer", len(data) - 5), ("its last byte", len(data) - 1)]
    cut = os.path.join(work, "cut-program")
    for label, size in cuts:
        write(cut, data[:size])
        os.chmod(cut, 0o755)
        rc, out, err = run(cut, cwd=work)
        if rc != 3 or "damaged" not in err or "usage" in err or len(err.splitlines()) != 1:
            problems.append("cut %s: exit %d, stdout %r, stderr %r" % (label, rc, out[:100], err[:300]))
    return problems


def skin_cases(program, work):
    """The sample skin packs with its pictures; without one of them, or with a control lacking its ID,
    each problem is a line naming the element and nothing is written."""
    samples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples")
    pictures = sorted(name for name in os.listdir(samples) if name.endswith((".bmp", ".jpg", ".ico")))
    settings = os.path.join(samples, "settings.xml")
    added = []
    for name in pictures:
        added += ["--add", os.path.join(samples, name)]
    packed = os.path.join(work, "skin-packed")
    rc, _, err = run(program, "--settings", settings, *added, "-o", packed)
    if rc != 0 or not os.path.exists(packed):
        return ["the sample skin: exit %d, %r" % (rc, err[-300:])]
    broken = os.path.join(work, "broken.xml")
    with open(settings, "rb") as f:
        write(broken, f.read().replace(b'<Static ID="Speed">', b"<Static>", 1))
    without = []
    for name in pictures:
        without += ["--add", os.path.join(samples, name)] if name != "bar-flow.bmp" else []
    packed = os.path.join(work, "broken-packed")
    rc, out, err = run(program, "--settings", broken, *without, "-o", packed)
    lines = err.splitlines()
    if rc != 1 or out or os.path.exists(packed) or len(lines) != 3 or "2 problems in the skin" not in lines[2] or \
            not any("Progress[Bar]" in line and "bar-flow.bmp" in line for line in lines) or \
            not any("Control.Static" in line for line in lines):
        return ["a skin with two problems: exit %d, stderr %r" % (rc, err[-500:])]
    return []


def main():
    program = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        write(os.path.join(work, "settings.xml"), b"<Application/>")
        problems = option_cases(program, work) + round_trip_cases(program, work) + failure_cases(program, work)
        problems += unrunnable_settings_cases(program, work) + cut_program_cases(program, work)
        problems += truncated_program_cases(program, work)
        problems += large_member_cases(program, work) + skin_cases(program, work)
    return problems_exit(problems)


if __name__ == "__main__":
    sys.exit(main())
