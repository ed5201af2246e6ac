#!/usr/bin/python3
"""Download speed from one web seed on loopback: plaveth against aria2c (the reference) on the same
torrent (made with mktorrent -w, no tracker, no peer) from the same nginx, alternated round by round;
curl fetching the same files from the same nginx is the limit. Prints the medians in MB/s.

Usage: webseed_bench.py [--bin DIR] [--mib N] [--rounds N] [--delay MS] [--shapes C:KB,...]
  (defaults: build/bin of this tree, 512, 3, no delay, the built-in shape)
--delay puts a proxy before nginx that holds every block that long each way (a distant server);
--shapes runs plaveth once per shape: C connections to the server, requests of up to KB of pieces
in a row (the settings "WebSeedConnections" and "WebSeedRequestKB").
Exit 77 when nginx, mktorrent, aria2c or curl is missing.
"""
import argparse
import asyncio
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
from interop_util import NGINX, free_port, same_tree, start_nginx  # noqa: E402

NAME = "content"
# Four files whose ends fall inside pieces.
SHARES = {"a.bin": 0.5, "b.bin": 0.25, "sub/c.bin": 0.125, "sub/d.bin": 0.125}


def make_content(www, mib):
    total = mib * 2**20
    block = os.urandom(2**20)
    sizes = {}
    for rel, share in SHARES.items():
        size = int(total * share) - 4097 if rel != "sub/d.bin" else total - sum(sizes.values())
        sizes[rel] = size
        path = os.path.join(www, NAME, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            left = size
            while left:
                step = min(left, len(block))
                f.write(block[:step])
                left -= step
                block = block[1:] + block[:1]  # no two megabytes alike
    return sizes


def start_delay_proxy(listen_port, target_port, delay):
    """Forwards loopback connections to target_port, every block held delay seconds each way."""
    async def pipe(reader, writer):
        # Blocks are read on without waiting, each written once its delay has passed.
        loop = asyncio.get_running_loop()
        held = asyncio.Queue()

        async def send():
            while (item := await held.get()) is not None:
                await asyncio.sleep(max(0, item[0] - loop.time()))
                writer.write(item[1])
                await writer.drain()
        sender = asyncio.ensure_future(send())
        try:
            while block := await reader.read(1 << 18):
                held.put_nowait((loop.time() + delay, block))
            held.put_nowait(None)
            await sender
        except (ConnectionError, asyncio.CancelledError):
            sender.cancel()
        finally:
            writer.close()

    async def serve(reader, writer):
        upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", target_port)
        await asyncio.gather(pipe(reader, upstream_writer), pipe(upstream_reader, writer))

    async def main():
        server = await asyncio.start_server(serve, "127.0.0.1", listen_port)
        async with server:
            await server.serve_forever()

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()


def settings_for(work, torrent, shape):
    connections, kilobytes = shape.split(":")
    path = os.path.join(work, "shape-%s-%s.xml" % (connections, kilobytes))
    with open(path, "w") as f:
        f.write("<Application><Option><WebSeedConnections>%s</WebSeedConnections>"
                "<WebSeedRequestKB>%s</WebSeedRequestKB></Option>"
                "<User><Torrent>\"%s\"</Torrent></User></Application>" % (connections, kilobytes, torrent))
    return path


def timed(command, cwd):
    began = time.monotonic()
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    spent = time.monotonic() - began
    if done.returncode != 0:
        sys.exit("%s failed (exit %d): %s" % (command[0], done.returncode, done.stderr[-2000:]))
    return spent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.environ.get("PLAVETH_BIN_DIR", os.path.join(ROOT, "build", "bin")))
    parser.add_argument("--mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--delay", type=float, default=0, help="milliseconds each way")
    parser.add_argument("--shapes", default="")
    options = parser.parse_args()
    for needed in (NGINX, "mktorrent", "aria2c", "curl"):
        if not shutil.which(needed):
            print("%s is missing: no web seed benchmark" % needed)
            sys.exit(77)
    program = os.path.abspath(os.path.join(options.bin, "plaveth"))
    with tempfile.TemporaryDirectory(prefix="plaveth-webseed-bench-") as work:
        www = os.path.join(work, "www")
        sizes = make_content(www, options.mib)
        port = free_port()
        seed_port = port
        if options.delay > 0:
            seed_port = free_port()
            start_delay_proxy(seed_port, port, options.delay / 1000)
        torrent = os.path.join(work, "content.torrent")
        subprocess.run(["mktorrent", "-l", "20", "-w", "http://127.0.0.1:%d/" % seed_port, "-o", torrent,
                        os.path.join(www, NAME)], check=True, capture_output=True)
        nginx = start_nginx(work, port)
        target = os.path.join(work, "target")
        runs = {
            "curl": lambda: ["curl", "-sf", "--create-dirs"] + sum(
                (["-o", os.path.join(target, NAME, rel), "http://127.0.0.1:%d/%s/%s" % (seed_port, NAME, rel)]
                 for rel in sizes), []),
            "aria2c": lambda: ["aria2c", "--seed-time=0", "--enable-dht=false", "--bt-enable-lpd=false",
                               "--enable-peer-exchange=false", "--summary-interval=0", "--console-log-level=error",
                               "--file-allocation=none", "--dir=" + target, torrent],
            "plaveth": lambda: [program, torrent, "--save", target, "--no-port-mapping"],
        }
        for shape in filter(None, options.shapes.split(",")):
            settings = settings_for(work, torrent, shape)
            runs["plaveth " + shape] = lambda settings=settings: [program, "--settings", settings, "--save", target, "--no-port-mapping",
                                                                  "--headless"]
        seconds = {name: [] for name in runs}
        try:
            for _ in range(options.rounds):
                for name, command in runs.items():
                    shutil.rmtree(target, ignore_errors=True)
                    os.makedirs(target)
                    seconds[name].append(timed(command(), work))
                    problems = same_tree(os.path.join(www, NAME), os.path.join(target, NAME))
                    if problems:
                        sys.exit("%s's download differs: %s" % (name, problems[:5]))
        finally:
            nginx.terminate()
            nginx.wait()
        megabytes = sum(sizes.values()) / 1e6
        rate = {name: megabytes / statistics.median(times) for name, times in seconds.items()}
        for name in runs:
            print("%-16s %7.1f MB/s  (median of %d: %s s)" % (name, rate[name], options.rounds,
                                                             ", ".join("%.2f" % t for t in seconds[name])))
        verdict = "met" if rate["plaveth"] >= rate["aria2c"] else "MISSED"
        print("plaveth / aria2c = %.2f (goal >= 1: %s); plaveth / curl (the limit) = %.2f"
              % (rate["plaveth"] / rate["aria2c"], verdict, rate["plaveth"] / rate["curl"]))


if __name__ == "__main__":
    main()
