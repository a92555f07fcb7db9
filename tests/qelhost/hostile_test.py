#!/usr/bin/python3
"""qelhost publish and retrieve against a hostile HTTP peer (tests/peers/hostile_http.py): each
run's exit, its last message, how long it took and its peak memory (the child's ru_maxrss).
Bounds are generous: they tell a bounded run from one that grows or waits without end.

MODE QELHOST DIR [sanitized]
  bounds     endless failure bodies, an endless multistatus, a dripping body, a hostile reason phrase
  huge       a multistatus of many responses read in flat memory
  proppatch  a PROPPATCH answered 200: the properties are read back; no login sent unasked
  urls       locations the URL rule refuses, with nothing sent
  secrets    passwords from the environment or a file never stand in the arguments
  xml        hostile XML replies of every shape (WebDAV listings, SOAP) end at their bound
  whole      member bodies cut, coded or longer than listed are refused and leave no file
  downgrade  a server that asked for Digest and then offers Basic never gets the password

Every qelhost run has a deadline of its own: a bound that breaks fails the test in seconds.
"""
import os, shutil, signal, subprocess, sys, threading, time

mode, qelhost, work = sys.argv[1], sys.argv[2], sys.argv[3]
sanitized = len(sys.argv) > 4 and sys.argv[4] == "1"
HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "peers", "hostile_http.py")
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
TMP = os.path.join(work, "tmp")
os.makedirs(TMP)
NOTES = os.path.join(work, "notes.txt")
with open(NOTES, "w") as f:
    f.write("hello\n")
MB = 1024 * 1024
# The sanitizer build's own memory and speed say nothing about ours.
MEMORY_LIMIT = 400 * MB if sanitized else 150 * MB
SLOW = 3 if sanitized else 1
# No run of these tests takes long when its bounds hold.
DEADLINE = 60 * SLOW


class Peer:
    def __init__(self, **settings):
        self.dir = os.path.join(work, "peer-%d" % len(os.listdir(work)))
        os.makedirs(self.dir)
        env = dict(os.environ, **{k: str(v) for k, v in settings.items()})
        port_file = os.path.join(self.dir, "port")
        self.log_path = os.path.join(self.dir, "requests.log")
        self.proc = subprocess.Popen([sys.executable, PEER, port_file, self.log_path], env=env)
        for _ in range(500):
            if os.path.exists(port_file):
                break
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read())

    def url(self, path, login=""):
        return "http://%s127.0.0.1:%d%s" % (login, self.port, path)

    def requests(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return f.read().splitlines()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()


class Result:
    pass


def run(*args, env=None):
    """qelhost ARGS: exit code, stdout, stderr, seconds, peak memory in bytes, its arguments."""
    environment = dict(os.environ, TMPDIR=TMP)
    environment.update(env or {})
    out_path, err_path = os.path.join(work, "out.txt"), os.path.join(work, "err.txt")
    start = time.monotonic()
    with open(out_path, "w") as out, open(err_path, "w") as err:
        proc = subprocess.Popen([qelhost, *args], stdout=out, stderr=err, env=environment)
        expired = threading.Event()
        deadline = threading.Timer(DEADLINE, lambda: (expired.set(), proc.kill()))
        deadline.start()
        with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
            cmdline = f.read()
        _, status, usage = os.wait4(proc.pid, 0)
        deadline.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
    assert not expired.is_set(), ("qelhost ran past its deadline of %d s" % DEADLINE, args)
    r = Result()
    r.seconds = time.monotonic() - start
    r.code = proc.returncode
    r.rss = usage.ru_maxrss * 1024
    r.cmdline = cmdline
    with open(out_path) as f:
        r.out = f.read()
    with open(err_path, errors="replace") as f:
        r.err = f.read()
    return r


def retrieve(frm, location, *options, env=None):
    into = os.path.join(work, "into")
    shutil.rmtree(into, ignore_errors=True)
    opts = []
    for o in options:
        opts += ["--option", o]
    return run("retrieve", "--from", frm, "--location", location, *opts, "--into", into, env=env)


def publish(location, *options, env=None, archive=False):
    opts = []
    for o in options:
        opts += ["--option", o]
    more = ["--archive-mode", "--archive-name", "pkg"] if archive else []
    return run("publish", "--to", "WEBDAV", "--location", location, *opts, *more, "--text-file", NOTES, env=env)


def last_line(r):
    lines = [l for l in r.err.splitlines() if l.strip()]
    return lines[-1] if lines else ""


def bounded(r, what, seconds):
    assert r.code != 0, (what, r.out, r.err)
    assert r.seconds < seconds * SLOW, (what, r.seconds, r.err)
    assert r.rss < MEMORY_LIMIT, (what, r.rss // MB, r.err)
    assert "\x1b" not in r.err and "\r" not in r.err, (what, r.err)


def bounds():
    peer = Peer(HOSTILE_DRIP="1.5")
    try:
        # A failure page without end: read a few KiB, the status is the answer.
        r = retrieve("FROM_WEBDAV", peer.url("/endless/pkg/"))
        bounded(r, "endless retrieve", 20)
        assert "500" in last_line(r), r.err
        r = publish(peer.url("/endless/pkg"))
        bounded(r, "endless publish", 20)
        assert "500" in r.err, r.err
        r = retrieve("FROM_ARCHIVE", peer.url("/endless/a.qpk"))
        bounded(r, "endless archive", 20)
        assert peer.url("/endless/a.qpk") in r.err, r.err
        # A multistatus without end, kept whole: stopped at the limit, said so.
        r = retrieve("FROM_WEBDAV", peer.url("/endless207/pkg/"), env={"QEL_DAV_REPLY_LIMIT": "2000000"})
        bounded(r, "endless multistatus", 20)
        assert "QEL_DAV_REPLY_LIMIT" in last_line(r), r.err
        # One byte every 1.5 s: given up within twice the setting.
        r = retrieve("FROM_ARCHIVE", peer.url("/drip/a.qpk"), env={"QEL_STALL_TIMEOUT": "2"})
        bounded(r, "drip", 8)
        assert r.seconds >= 1.5, r.seconds
        assert "QEL_STALL_TIMEOUT" in r.err, r.err
        # A reply cut short: the last line says so, with the bytes that came.
        for frm, location in (("FROM_WEBDAV", "/cut/pkg/"), ("FROM_ARCHIVE", "/cut/a.qpk")):
            r = retrieve(frm, peer.url(location))
            bounded(r, "cut " + frm, 20)
            assert "cut short" in last_line(r) and "1000 bytes" in last_line(r), r.err
        # An archive location that is an HTML page is named by its URL, not the file it went into.
        r = retrieve("FROM_ARCHIVE", peer.url("/page/a.qpk"))
        bounded(r, "page", 20)
        assert peer.url("/page/a.qpk") in last_line(r) and "qelwork" not in r.err, r.err
        # A reason phrase of escape sequences and a CR reaches the terminal escaped.
        r = retrieve("FROM_WEBDAV", peer.url("/reason/pkg/"))
        bounded(r, "reason", 20)
        assert "\\x1b[2J" in r.err and "\\x0d" in r.err, r.err
        for line in r.err.splitlines():
            assert line.strip() != "", r.err
    finally:
        peer.stop()


def huge():
    if sanitized:
        return   # the sanitizer's own memory says nothing of ours
    peer = Peer()
    try:
        peaks = {}
        for count in (20000, 200000):
            r = retrieve("FROM_WEBDAV", peer.url("/huge/%d/pkg/" % count))
            assert r.code == 0, (count, r.err)
            peaks[count] = r.rss
        # Ten times the responses (about 30 MB of reply), not ten times the memory.
        assert peaks[200000] - peaks[20000] < 20 * MB, {k: v // MB for k, v in peaks.items()}
    finally:
        peer.stop()


def proppatch():
    peer = Peer()
    try:
        r = publish(peer.url("/pp200/lost/pkg"))
        assert r.code != 0, r.out
        assert "missing" in r.err, r.err
        assert not [l for l in peer.requests() if l.startswith("PUT ") and l.split()[1].startswith("/pp200/lost/pkg/")
                    and not any(d.startswith("DELETE /pp200/lost/pkg") for d in peer.requests())], peer.requests()
        for archive in (False, True):
            r = publish(peer.url("/pp200/kept/pkg%d" % archive), "HTTP_USER=alice", "HTTP_PASSWORD=not-asked-for",
                        archive=archive)
            assert r.code == 0, r.err
        # The server never asked for a login: no request carried one.
        lines = peer.requests()
        assert lines and all(l.endswith(" -") for l in lines), lines
    finally:
        peer.stop()


def urls():
    peer = Peer()
    try:
        port = peer.port
        cases = [
            ("http://:%d/dav/pkg" % port, "it names no host"),
            ("http://alice:pw@:%d/dav/pkg" % port, "it names no host"),
            (peer.url("/pp200/kept/a?x=1"), "query or fragment"),
            (peer.url("/pp200/kept/a#top"), "query or fragment"),
            (peer.url("/pp200/kept/a b"), "blank"),
        ]
        for location, why in cases:
            for r in (publish(location), retrieve("FROM_WEBDAV", location)):
                assert r.code != 0, (location, r.out)
                assert why in r.err, (location, r.err)
                assert "pw@" not in r.err, r.err
            assert peer.requests() == [], (location, peer.requests())
        # User information in --location is the login, as in COLLECTION_URL and for retrieve.
        r = publish(peer.url("/pp200/kept/withlogin", "alice:pw@"))
        assert r.code == 0, r.err
        assert "pw@" not in r.out + r.err, r.out
    finally:
        peer.stop()


def secrets():
    password = "Sekr3t-of-test"
    peer = Peer(HOSTILE_LOGIN="alice:" + password)
    try:
        secret_file = os.path.join(work, "pw.txt")
        with open(secret_file, "w") as f:
            f.write(password + "\n")
        os.chmod(secret_file, 0o600)
        env = {"QEL_TEST_PASSWORD": password}
        runs = [
            publish(peer.url("/pp200/kept/env"), "HTTP_USER=alice", "HTTP_PASSWORD_FROM_ENV=QEL_TEST_PASSWORD", env=env),
            publish(peer.url("/pp200/kept/file"), "HTTP_USER=alice", "HTTP_PASSWORD_FROM_FILE=" + secret_file),
            publish(peer.url("/pp200/kept/url", "alice@"), "HTTP_PASSWORD_FROM_FILE=" + secret_file),
        ]
        for r in runs:
            assert r.code == 0, r.err
            assert password.encode() not in r.cmdline, r.cmdline
            assert password not in r.out + r.err
        # The login is checked: a wrong one is refused, a missing source named.
        r = publish(peer.url("/pp200/kept/wrong"), "HTTP_USER=alice", "HTTP_PASSWORD_FROM_ENV=QEL_TEST_PASSWORD",
                    env={"QEL_TEST_PASSWORD": "wrong"})
        assert r.code != 0 and "401" in r.err, r.err
        r = publish(peer.url("/pp200/kept/unset"), "HTTP_USER=alice", "HTTP_PASSWORD_FROM_ENV=QEL_NO_SUCH_VARIABLE")
        assert r.code != 0 and "QEL_NO_SUCH_VARIABLE" in r.err, r.err
        # A refused retrieve is told as a publish is: its transport and URL (no login), the
        # transport's own words for the step, the status.
        r = retrieve("FROM_WEBDAV", peer.url("/pp200/kept/env/", "alice:wrong@"))
        line = next((l for l in r.err.splitlines() if l.startswith("qelhost retrieve: failed: ")), "")
        assert r.code == 1 and line.startswith("qelhost retrieve: failed: FROM_WEBDAV %s: " % peer.url("/pp200/kept/env")), r.err
        assert "PROP FIND" in line and "401" in line and line.endswith(")") and "wrong" not in r.err, r.err
    finally:
        peer.stop()


def xml():
    peer = Peer()
    try:
        cases = [
            # shape, the depth of the hostile PROPFIND, what the last line says
            ("deep", 1, "elements nested deeper than 256"),
            ("attrs", 1, "more than 512 attributes on one element"),
            ("name", 1, "a name longer than 1024 bytes"),
            ("value", 1, "an attribute value longer than 1048576 bytes"),
            ("comment", 1, "a tag, comment or processing instruction longer than"),
            ("doctype", 1, "a document type declaration"),
            ("doctype", 0, "a document type declaration"),
        ]
        for shape, depth, said in cases:
            location = peer.url("/xml/%s/%d/pkg/" % (shape, depth))
            r = retrieve("FROM_WEBDAV", location)
            bounded(r, "xml " + shape, 10)
            assert said in last_line(r), (shape, r.err)
            assert "WebDAV multistatus reply to PROPFIND " + location in last_line(r), (shape, r.err)
        # A listing of well-formed responses without end, read as it arrives: bounded in all.
        r = retrieve("FROM_WEBDAV", peer.url("/xml/endless/1/pkg/"), env={"QEL_DAV_REPLY_LIMIT": "200000"})
        bounded(r, "endless listing", 20)
        assert "QEL_DAV_REPLY_LIMIT" in last_line(r) and "more than 3200000 bytes" in last_line(r), r.err
        # The SharePoint transport's SOAP replies: the same bounds, named as SOAP replies.
        for shape, said in (("deep", "elements nested deeper than 256"), ("value", "an attribute value longer than")):
            r = run("retrieve", "--from", "FROM_SHAREPOINT", "--location", peer.url("/xml/%s/1/sites/s" % shape),
                    "--option", "LIST_NAME=Documents", "--option", "COLLECTION_FOLDER=pkg",
                    "--into", os.path.join(work, "into"))
            bounded(r, "soap " + shape, 10)
            assert said in r.err and "SOAP reply to " in r.err, (shape, r.err)
    finally:
        peer.stop()


def whole():
    peer = Peer()
    into = os.path.join(work, "into")
    try:
        for mode, said in (("close", "25 bytes came where the listing gave 50"),
                           ("overflow", "25 bytes came where the listing gave 50"),
                           ("gzip", "Content-Encoding: gzip, which was not asked for"),
                           ("more", "the server announced 60 bytes where the listing gave 50")):
            r = retrieve("FROM_WEBDAV", peer.url("/body/%s/pkg/" % mode))
            bounded(r, "body " + mode, 20)
            # The first entry is refused, named by its URL; the retrieve ends there.
            assert said in r.err and "failed: FROM_WEBDAV " in last_line(r), (mode, r.err)
            assert "entry 2 (f0.bin): " in r.err and peer.url("/body/%s/pkg/f0.bin" % mode) in r.err, (mode, r.err)
            assert "entry 3 and the entries after it were not retrieved" in r.err, (mode, r.err)
            assert "(f1.bin)" not in r.err, (mode, r.err)
            assert not os.path.exists(into) or not [f for _, _, fs in os.walk(into) for f in fs if f.endswith(".bin")], \
                (mode, list(os.walk(into)))
        # Without a length of its own a body is whole when the listing's length came; with one, always.
        for mode in ("whole", "exact"):
            r = retrieve("FROM_WEBDAV", peer.url("/body/%s/pkg/" % mode))
            assert r.code == 0, (mode, r.err)
            files = sorted(f for _, _, fs in os.walk(into) for f in fs if f.endswith(".bin"))
            assert files == ["f%d.bin" % i for i in range(5)], (mode, files)
            for i in range(5):
                found = [os.path.join(d, "f%d.bin" % i) for d, _, fs in os.walk(into) if "f%d.bin" % i in fs][0]
                with open(found, "rb") as f:
                    assert f.read() == bytes((i * 7 + k) % 251 for k in range(50)), (mode, i)
    finally:
        peer.stop()


def downgrade():
    peer = Peer(HOSTILE_LOGIN="alice:Pw0rdXYZ", HOSTILE_DIGEST_FOR="3")
    try:
        r = publish(peer.url("/downgrade/pkg"), "HTTP_USER=alice", "HTTP_PASSWORD=Pw0rdXYZ")
        assert r.code != 0, r.out
        assert "now offers only Basic" in r.err, r.err
        lines = peer.requests()
        assert any(l.endswith(" Digest") for l in lines), lines
        assert not [l for l in lines if l.endswith(" Basic")], lines
        assert "Pw0rdXYZ" not in r.out + r.err
    finally:
        peer.stop()


{"bounds": bounds, "huge": huge, "proppatch": proppatch, "urls": urls, "secrets": secrets, "xml": xml, "whole": whole,
 "downgrade": downgrade}[mode]()
print("ok", mode)
