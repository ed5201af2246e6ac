"""Helpers shared by the interop scripts: loopback ports, libtorrent sessions, data trees, results.

libtorrent is imported where it is used, so the scripts that run plaveth-meta alone do not need it.
"""
import atexit
import fcntl
import functools
import http.server
import os
import random
import socket
import json
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request

OUR_PEER_ID_PREFIX = b"-VC0081-"
# Resume records of the programs run by a test go to a cache folder of the test's own, never the user's.
if "PLAVETH_TEST_CACHE" not in os.environ:
    os.environ["PLAVETH_TEST_CACHE"] = os.environ["XDG_CACHE_HOME"] = tempfile.mkdtemp(prefix="plaveth-cache-")
    atexit.register(shutil.rmtree, os.environ["XDG_CACHE_HOME"], True)
OPENTRACKER = "/usr/bin/opentracker"
LT_SETTINGS = {"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
               "enable_upnp": False, "enable_natpmp": False}
# A libtorrent peer of plaveth's: TCP only, and several connections from 127.0.0.1 told apart by port.
LT_PEER = {"enable_incoming_utp": False, "enable_outgoing_utp": False, "allow_multiple_connections_per_ip": True}


def run_program(program, *args, cwd=None, timeout=60):
    """Exit code, stdout and stderr (as text) of one run of plaveth-meta or plaveth."""
    done = subprocess.run([program, *args], cwd=cwd, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


run_meta = run_program


class Background:
    """One program run in the background, its output kept in files for the failure messages."""

    def __init__(self, program, *args, cwd=None, env=None, new_session=False):
        self.out, self.err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        # The program shares each file's offset with our reads (output() seeks to 0): appending, its
        # writes land at the end whatever that offset is.
        for f in (self.out, self.err):
            fcntl.fcntl(f.fileno(), fcntl.F_SETFL, fcntl.fcntl(f.fileno(), fcntl.F_GETFL) | os.O_APPEND)
        self.started = time.monotonic()
        self.process = subprocess.Popen([program, *args], cwd=cwd, env=env, stdout=self.out, stderr=self.err,
                                        start_new_session=new_session)

    def wait(self, timeout):
        """The exit code, or None when it still runs after the time-out (then it is killed)."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None

    def stop(self, number=signal.SIGINT, timeout=20):
        """Sends the signal; the exit code and the seconds the program took to end."""
        sent = time.monotonic()
        self.process.send_signal(number)
        code = self.wait(timeout)
        return code, time.monotonic() - sent

    def output(self):
        """Stdout and stderr so far, as text."""
        texts = []
        for f in (self.out, self.err):
            f.seek(0)
            texts.append(f.read().decode("utf-8", "replace"))
        return texts

    def detail(self):
        out, err = self.output()
        return "stdout %r, stderr %r" % (out[-600:], err[-600:])


def free_port():
    """A free port below the system's ephemeral range: no outgoing connection (a probe of our own
    included) can take it between this choice and the server's bind."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral_low = int(f.read().split()[0])
    while True:
        port = random.randrange(10000, ephemeral_low) if ephemeral_low > 11000 else 0
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]


def wait_for(port, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


NGINX = "/usr/sbin/nginx"


def start_nginx(root, port, rate="", locations="", certificate=None):
    """nginx serving root/www on 127.0.0.1:port (each connection held to the rate when one is given,
    as "200k"; locations: more server lines), its access log (status and path per line) in root.
    certificate: a (certificate file, key file) pair makes it serve HTTPS only."""
    tls = "ssl_certificate %s; ssl_certificate_key %s;" % certificate if certificate else ""
    conf = os.path.join(root, "nginx.conf")
    temp = os.path.join(root, "temp")
    os.makedirs(temp, exist_ok=True)
    with open(conf, "w") as f:
        f.write(f"""daemon off;
master_process off;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format brief '$status $request_uri';
  access_log {root}/access.log brief;
  client_body_temp_path {temp}; proxy_temp_path {temp}; fastcgi_temp_path {temp};
  uwsgi_temp_path {temp}; scgi_temp_path {temp};
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port}{" ssl" if certificate else ""};
    {tls}
    root {root}/www;
    {"limit_rate " + rate + ";" if rate else ""}
    {locations}
  }}
}}
""")
    process = subprocess.Popen([NGINX, "-p", root + "/", "-c", conf, "-e", root + "/error.log"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(port)
    return process


def make_test_certificates(folder, names="IP:127.0.0.1"):
    """A certificate authority of the test's own and a server certificate it signed for names (a
    subjectAltName value), made with `openssl` in folder: the paths of the authority's certificate
    and of the server's certificate and key."""
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    csr, ext = os.path.join(folder, "server.csr"), os.path.join(folder, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
                    "-subj", "/CN=plaveth test authority", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], check=True, capture_output=True)
    subprocess.run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=plaveth test server"],
                   check=True, capture_output=True)
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=%s\n" % names)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", cert, "-days", "2", "-extfile", ext], check=True, capture_output=True)
    return ca, cert, key


def write_tree(root, files, seed):
    """Files of random bytes; a (random, zeros) size pair makes a file that ends in zeros."""
    rng = random.Random(seed)
    for rel, size in files.items():
        data = rng.randbytes(size[0]) + bytes(size[1]) if isinstance(size, tuple) else rng.randbytes(size)
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def make_multi_torrent(parent, name, piece_log2, torrent, announce=None):
    """A multi-file torrent of parent/name made by mktorrent (empty files included)."""
    command = ["mktorrent", "-l", str(piece_log2), "-o", torrent, "-n", name]
    if announce:
        command += ["-a", announce]
    subprocess.run(command + [os.path.join(parent, name)], check=True, capture_output=True)
    return torrent


def same_tree(expected, found):
    """The differences between two folders of files: missing, extra or unequal files, by path."""
    def files(root):
        listed = {}
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                listed[os.path.relpath(path, root)] = path
        return listed
    want, have = files(expected), files(found)
    problems = ["missing %s" % rel for rel in sorted(set(want) - set(have))]
    problems += ["unexpected %s" % rel for rel in sorted(set(have) - set(want))]
    for rel in sorted(set(want) & set(have)):
        with open(want[rel], "rb") as a, open(have[rel], "rb") as b:
            if a.read() != b.read():
                problems.append("differs %s" % rel)
    return problems


def info_hash_of(torrent):
    """The v1 info hash of a metainfo file, 20 bytes."""
    import libtorrent as lt
    return bytes(lt.torrent_info(torrent).info_hashes().v1.to_bytes())


def start_opentracker(root, port, info_hashes):
    """opentracker on 127.0.0.1:port tracking the torrents of its whitelist, once it accepts them."""
    # Started as root, opentracker chroots into root and reads the whitelist as an unprivileged user.
    os.chmod(root, 0o755)
    with open(os.path.join(root, "whitelist"), "w") as f:
        f.write("".join(info_hash.hex() + "\n" for info_hash in info_hashes))
    os.chmod(os.path.join(root, "whitelist"), 0o644)
    process = subprocess.Popen([OPENTRACKER, "-i", "127.0.0.1", "-p", str(port), "-P", str(port), "-d", root,
                                "-w", "whitelist"], cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(port)
    for info_hash in info_hashes:
        # It refuses a torrent until it has read the whitelist; a "stopped" probe adds no peer.
        for _ in range(100):
            query = "info_hash=%s&peer_id=-XX0000-000000000000&port=1&uploaded=0&downloaded=0&left=0&event=stopped" \
                % urllib.parse.quote_from_bytes(info_hash, safe="")
            with urllib.request.urlopen("http://127.0.0.1:%d/announce?%s" % (port, query), timeout=10) as answer:
                if b"failure reason" not in answer.read():
                    break
            time.sleep(0.05)
        else:
            raise RuntimeError("opentracker never accepted the torrent")
    return process


def tracker_scrape(port, info_hash):
    """The tracker's counts for one torrent: complete, downloaded (completed events), incomplete."""
    query = "info_hash=" + urllib.parse.quote_from_bytes(info_hash, safe="")
    with urllib.request.urlopen("http://127.0.0.1:%d/scrape?%s" % (port, query), timeout=10) as answer:
        body = answer.read()
    counts = {}
    for key in ("complete", "downloaded", "incomplete"):
        at = body.find(b"%d:%si" % (len(key), key.encode()))
        if at >= 0:
            start = at + len(key) + len(str(len(key))) + 2
            counts[key] = int(body[start:body.index(b"e", start)])
    return counts


def start_aria2(torrent, folder, port, log, seed, options=()):
    """aria2c on 127.0.0.1:port: a seed of the data in folder (checked first, seeding without end),
    or a leech into folder that ends once complete, with any further aria2c options. Waits until a
    seed seeds."""
    out = open(log, "w+")
    mode = ["--check-integrity=true", "--seed-ratio=0.0"] if seed else ["--seed-time=0"]
    process = subprocess.Popen(["aria2c", "--dir=" + folder, "--listen-port=%d" % port, "--interface=127.0.0.1",
                                "--disable-ipv6=true", "--enable-dht=false", "--bt-enable-lpd=false",
                                "--enable-peer-exchange=false", "--summary-interval=1", "--console-log-level=warn",
                                *mode, *options, torrent], stdout=out, stderr=subprocess.STDOUT, cwd=folder)
    deadline = time.monotonic() + 60
    while seed and "SEED(" not in open(log).read():
        if time.monotonic() > deadline or process.poll() is not None:
            process.kill()
            raise RuntimeError("aria2 does not seed: %s" % open(log).read()[-500:])
        time.sleep(0.1)
    return process


def start_transmission(torrent, folder, port, config, settings=None):
    """transmission-cli on 127.0.0.1:port seeding the data in folder, once it has checked it (it tells
    nothing while it checks); settings add to or replace those of its settings.json."""
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "settings.json"), "w") as f:
        json.dump({"bind-address-ipv4": "127.0.0.1", "bind-address-ipv6": "::1", "dht-enabled": False,
                   "lpd-enabled": False, "pex-enabled": False, "utp-enabled": False, "port-forwarding-enabled": False,
                   "peer-port": port, "peer-port-random-on-start": False, "rpc-enabled": False, **(settings or {})}, f)
    out = open(os.path.join(config, "transmission.out"), "w+")
    process = subprocess.Popen(["transmission-cli", "-g", config, "-w", folder, "-p", str(port), "-v", torrent],
                               stdout=out, stderr=subprocess.STDOUT, cwd=config)
    wait_for(port)
    deadline = time.monotonic() + 60
    while "Seeding" not in open(out.name, errors="replace").read():
        if time.monotonic() > deadline or process.poll() is not None:
            process.kill()
            raise RuntimeError("transmission-cli does not seed: %s" % open(out.name, errors="replace").read()[-500:])
        time.sleep(0.1)
    return process


def stop_all(processes):
    for process in processes:
        if process.poll() is None:
            process.terminate()
    for process in processes:
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def served(folder):
    """An HTTP server on 127.0.0.1 for the files of the folder, in a thread of its own."""
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    handler.log_message = lambda *_: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def problems_exit(problems):
    """Prints the problems found and a count; the exit code: 1 when there are any."""
    for problem in problems:
        print("FAIL:", problem)
    print("%d problems" % len(problems))
    return 1 if problems else 0


def lt_session(**extra):
    """A python3-libtorrent session on 127.0.0.1 with every way of finding peers off."""
    import libtorrent as lt
    return lt.session({**LT_SETTINGS, **extra})


def lt_create(parent, name, piece_length, torrent):
    """A v1 torrent of parent/name written to the path torrent."""
    import libtorrent as lt
    fs = lt.file_storage()
    lt.add_files(fs, os.path.join(parent, name))
    creator = lt.create_torrent(fs, piece_length, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(creator, parent)
    with open(torrent, "wb") as f:
        f.write(lt.bencode(creator.generate()))
    return torrent


def lt_add(session, torrent, folder, seeding, seconds=60):
    """Adds the torrent and waits until libtorrent has checked it and accepts peers for it."""
    import libtorrent as lt
    handle = session.add_torrent({"ti": lt.torrent_info(torrent), "save_path": folder})
    deadline = time.monotonic() + seconds
    while True:
        status = handle.status()
        checked = status.state not in (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data)
        # A new torrent starts paused (auto-managed) and refuses peers until the session resumes it.
        if checked and not status.paused and status.has_metadata and (status.is_seeding or not seeding):
            return handle
        if time.monotonic() > deadline:
            raise RuntimeError("libtorrent not ready: %s" % status.state)
        time.sleep(0.05)


class Checks:
    """Prints each check as ok/FAIL and counts the failures."""

    def __init__(self):
        self.failures = 0

    def expect(self, condition, label, detail=""):
        print(("ok   " if condition else "FAIL ") + label + ("" if condition else "\n     " + detail))
        self.failures += 0 if condition else 1

    def problems(self, label, problems):
        """A case that lists its problems: it passed when there are none."""
        self.expect(not problems, label, "\n     ".join(problems))

    def finish(self):
        print("%d failure(s)" % self.failures)
        raise SystemExit(1 if self.failures else 0)
