#!/usr/bin/python3
"""plaveth over HTTPS on 127.0.0.1: nginx with a certificate signed by the test's own authority,
made at run time; plaveth trusts it only through SSL_CERT_FILE.

Scenarios (one per run):
  tracker   nginx serves the .torrent and passes /announce to opentracker; a libtorrent seed.
            `plaveth https://127.0.0.1:PORT/content.torrent` downloads byte for byte through the
            HTTPS tracker; without SSL_CERT_FILE the same run ends with exit 3 and a line about the
            certificate, and no request reached nginx
  webseed   a torrent made by `mktorrent -w https://...` downloads from nginx alone
Usage: https_interop.py PLAVETH SCENARIO
Exit 77 (a skip) when a program the scenario needs is missing.
"""
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_interop import run_scenario  # noqa: E402
from interop_util import (LT_PEER, NGINX, OPENTRACKER, Background, free_port, info_hash_of,  # noqa: E402
                          lt_add, lt_session, make_test_certificates, same_tree, start_nginx, start_opentracker,
                          stop_all, tracker_scrape, write_tree)

NAME = "content"
FILES = {"video.bin": 3 * 2**20 + 12345, "sub/notes.bin": 2**20 + 777, "sub/empty.txt": 0, "readme.txt": 300}
PIECE_LOG2 = 18
DOWNLOAD_SECONDS = 120
METAINFO_EXIT = 3
NEEDS = {"tracker": [NGINX, OPENTRACKER, "mktorrent", "openssl"], "webseed": [NGINX, "mktorrent", "openssl"]}


class Work:
    """The content under www/, the authority and certificate, nginx and the programs started."""

    def __init__(self, root):
        self.root = root
        self.www = os.path.join(root, "www")
        write_tree(os.path.join(self.www, NAME), FILES, seed=31)
        self.ca, self.cert, self.key = make_test_certificates(root)
        self.port = free_port()
        self.processes = []
        self.sessions = []
        # An empty folder as the certificate folder: only SSL_CERT_FILE (when given) is trusted.
        self.no_certs = os.path.join(root, "no-certs")
        os.makedirs(self.no_certs)

    def url(self, path=""):
        return "https://127.0.0.1:%d/%s" % (self.port, path)

    def nginx(self, locations=""):
        self.processes.append(start_nginx(self.root, self.port, locations=locations,
                                          certificate=(self.cert, self.key)))

    def folder(self, label):
        path = os.path.join(self.root, label)
        os.makedirs(path, exist_ok=True)
        return path

    def access_lines(self):
        try:
            with open(os.path.join(self.root, "access.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def env(self, trusted):
        env = dict(os.environ, SSL_CERT_DIR=self.no_certs)
        env.pop("SSL_CERT_FILE", None)
        if trusted:
            env["SSL_CERT_FILE"] = self.ca
        return env

    def close(self):
        stop_all(self.processes)
        self.sessions.clear()


def mktorrent(path, torrent, announce=None, seeds=()):
    command = ["mktorrent", "-l", str(PIECE_LOG2), "-o", torrent]
    if announce:
        command += ["-a", announce]
    for url in seeds:
        command += ["-w", url]
    subprocess.run(command + [path], check=True, capture_output=True)
    return torrent


def download(checks, program, work, source, label, trusted=True):
    save = work.folder("save-" + label.split()[0])
    run = Background(program, source, "--save", save, cwd=work.root, env=work.env(trusted))
    code = run.wait(DOWNLOAD_SECONDS)
    problems = same_tree(os.path.join(work.www, NAME), os.path.join(save, NAME))
    checks.expect(code == 0 and not problems, "%s: exit 0, byte for byte, in %.1f s"
                  % (label, time.monotonic() - run.started), "exit %s, %s, %s" % (code, problems[:5], run.detail()))
    return run


def scenario_tracker(checks, program, work):
    tracker_port = free_port()
    torrent = mktorrent(os.path.join(work.www, NAME), os.path.join(work.www, "content.torrent"),
                        announce=work.url("announce"))
    tracker_root = work.folder("tracker")
    work.processes.append(start_opentracker(tracker_root, tracker_port, [info_hash_of(torrent)]))
    work.nginx("location /announce { proxy_pass http://127.0.0.1:%d; }" % tracker_port)
    # The seed announces to opentracker directly: plaveth can find it only through the HTTPS tracker.
    import libtorrent as lt
    session = lt_session(**LT_PEER)
    handle = lt_add(session, torrent, work.www, True)
    handle.replace_trackers([lt.announce_entry("http://127.0.0.1:%d/announce" % tracker_port)])
    handle.force_reannounce()
    work.sessions.append((session, handle))
    deadline = time.monotonic() + 30
    while tracker_scrape(tracker_port, info_hash_of(torrent)).get("complete", 0) < 1:
        if time.monotonic() > deadline:
            raise RuntimeError("the seed never reached the tracker")
        time.sleep(0.1)

    untrusted = Background(program, work.url("content.torrent"), "--save", work.folder("untrusted"),
                           cwd=work.root, env=work.env(False))
    code = untrusted.wait(60)
    _, err = untrusted.output()
    checks.expect(code == METAINFO_EXIT and "certificate verify failed: unable to get local issuer certificate" in err,
                  "without SSL_CERT_FILE: exit 3 and a line about the certificate", untrusted.detail())
    checks.expect(not work.access_lines(), "no request reached nginx over the unverified connection",
                  "\n".join(work.access_lines()[:5]))

    download(checks, program, work, work.url("content.torrent"), "metainfo and tracker over https")
    lines = work.access_lines()
    checks.expect(any(line.startswith("200 /content.torrent") for line in lines), "the metainfo came from nginx",
                  "\n".join(lines[:10]))
    announces = [line for line in lines if line.startswith("200 /announce?") and "peer_id=-VC0081-" in line]
    checks.expect(len(announces) >= 2, "plaveth announced through nginx over https (%d)" % len(announces),
                  "\n".join(lines[:10]))


def scenario_webseed(checks, program, work):
    work.nginx()
    torrent = mktorrent(os.path.join(work.www, NAME), os.path.join(work.root, "webseed.torrent"), seeds=[work.url()])
    download(checks, program, work, torrent, "web seed over https")
    ranged = [line for line in work.access_lines() if line.startswith("206 /content/")]
    checks.expect(len(ranged) >= 4, "pieces came by ranged requests over https (%d)" % len(ranged))


def main():
    run_scenario(__doc__, NEEDS, globals(), "plaveth-https-", Work)


if __name__ == "__main__":
    main()
