#!/usr/bin/python3
"""qelhost retrieve as a user meets it: output names, crafted archives, runs side by side,
runs killed outright, and targets on file systems of their own.

MODE QELHOST DIR [sanitized]
  names       a published package whose files are named like retrieve's own outputs
  nested      packages nested thousands deep, and three deep
  bomb        packages 16 wide and 4 deep, every level deflated: refused at the bound on all levels' entries,
              and with long descriptions, at the bound on what they bring into memory
  texts       abstracts and references deflated a thousand to one, in the package and in nested ones:
              read whole up to the bound on what texts bring into memory, refused past it
  deep        packages nested 16 and 17 levels deep through the queue store, which has no bound of its own
  case        two data sets whose names differ only in case
  maxl        a text member declaring a 2 GB line length
  concurrent  two retrieves into one target
  killed      the debris of killed runs is removed by the next run
  interrupted runs stopped by a signal remove what they made and say what they had done
  mounts      a target that is a mount point; a full target, a full TMPDIR and a publish onto a full
              disk (root only)
  refusals    entries that cannot come back (bad names, unknown types, empty references, short
              HTML sets, property texts that do not parse, encrypted members, repeated names)
"""
import csv, fcntl, http.server, os, random, threading, resource, shutil, signal, socket, struct, subprocess, sys, time, zipfile, zlib
from tmpfs_mounts import Mounts

mode, qelhost, work = sys.argv[1], sys.argv[2], sys.argv[3]
sanitized = len(sys.argv) > 4 and sys.argv[4] == "1"
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
TMP = os.path.join(work, "tmp")
os.makedirs(TMP)


def run(*args, env=None, limit_as=None, cwd=None):
    environment = dict(os.environ, TMPDIR=TMP)
    environment.update(env or {})

    def limit():
        if limit_as and not sanitized:
            resource.setrlimit(resource.RLIMIT_AS, (limit_as, limit_as))

    return subprocess.run([qelhost, *args], capture_output=True, text=True, env=environment, cwd=cwd,
                          preexec_fn=limit)


def publish(name, *entries, cwd=None):
    r = run("publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + work, "--option", "ARCHIVE_NAME=" + name,
            *entries, cwd=cwd)
    assert r.returncode == 0, r.stderr
    return os.path.join(work, name + ".qpk")


def retrieve(archive, into, **kw):
    return run("retrieve", "--from", "FROM_ARCHIVE", "--location", archive, "--into", into, **kw)


def metadata():
    # Format version 2, no dates, no abstract, no trailer.
    return struct.pack(">i", 2) + struct.pack(">d", 0.0) * 2 + struct.pack(">i", 0) + b"\0"


def package(members, compression=zipfile.ZIP_DEFLATED, meta=""):
    """A package archive's bytes: (name, property text, data) members after the metadata, whose
    property text ends with `meta`."""
    path = os.path.join(work, "scratch.zip")
    with zipfile.ZipFile(path, "w", compression) as z:
        info = zipfile.ZipInfo("PackageMetaData")
        info.comment = b"__type__=meta" + meta.encode()
        z.writestr(info, metadata())
        for name, props, data in members:
            info = zipfile.ZipInfo(name)
            info.compress_type = compression
            info.comment = props.encode()
            z.writestr(info, data)
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def assert_empty(folder, what):
    left = os.listdir(folder)
    assert left == [], f"{what}: {left}"


def listing_names(out):
    """(stored name, written to) of the entry lines of a retrieve listing."""
    rows = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 4 and parts[0].isdigit():
            rows.append((parts[2], parts[3]))
    return rows


def names():
    src = os.path.join(work, "src")
    os.makedirs(src)
    files = {"csv": b"a file named csv\n", "library": b"a file named library\n",
             "references.txt": b"my own references\n", ".qel-owner": b"a dot file\n"}
    for n, data in files.items():
        write(os.path.join(src, n), data)
    write(os.path.join(src, "table.csv"), b"x,y\n1,2\n3,4\n")
    entries = []
    for n in files:
        entries += ["--text-file" if n.endswith(".txt") else "--file", n]
    entries += ["--csv", "table.csv", "--reference", "URL=http://example.org/doc"]
    archive = publish("clash", *entries, cwd=src)
    out = os.path.join(work, "out")
    r = retrieve(archive, out)
    assert r.returncode == 0, r.stderr
    rows = dict(listing_names(r.stdout))
    # Every file came back whole under the name the listing gives, none inside another output.
    for n, data in files.items():
        written = rows[n]
        assert written != n, (n, written)
        with open(os.path.join(out, written), "rb") as f:
            assert f.read() == data, (n, written)
    with open(os.path.join(out, "csv", "table.csv")) as f:
        assert f.read().splitlines()[0] == "x,y"
    with open(os.path.join(out, "references.txt")) as f:
        refs = f.read()
    assert "http://example.org/doc" in refs and "my own" not in refs, refs
    assert os.path.isdir(os.path.join(out, "library"))
    assert_empty(TMP, "TMPDIR")
    control_names()
    unicode_path()
    one_note()


def control_names():
    """Member names with C1 controls and DEL: each written with '_' in its place, and every column
    of the listing printable; a byte of no UTF-8 sequence is refused, never shown raw."""
    rows = [("c1\u0085.txt", "c1_.txt"),       # U+0085 in a name flagged as UTF-8
            ("csi\u009b.txt", "csi_.txt"),     # U+009B, a terminal's CSI
            ("del\x7f.txt", "del_.txt"),
            ("tab\t.txt", "tab_.txt")]       # a TAB would shift the listing's columns
    archive = write(os.path.join(work, "controls.qpk"),
                    package([(stored, "__type__=txtfile", written.encode() + b"\n") for stored, written in rows]))
    out = os.path.join(work, "controls-out")
    r = subprocess.run([qelhost, "retrieve", "--from", "FROM_ARCHIVE", "--location", archive, "--into", out],
                       capture_output=True, env=dict(os.environ, TMPDIR=TMP))
    assert r.returncode == 0, r.stderr
    for raw in (b"\x7f", b"\x9b", b"\xc2\x85", b"\xc2\x9b", b"\t"):
        assert raw not in r.stdout, (raw, r.stdout)
    assert b"tab\\x09.txt" in r.stdout, r.stdout
    listed = [w for _, w in listing_names(r.stdout.decode())]
    for _, written in rows:
        assert written in listed, (written, listed)
        with open(os.path.join(out, written), "rb") as f:
            assert f.read() == written.encode() + b"\n"
    assert sorted(os.listdir(out)) == sorted(w for _, w in rows), os.listdir(out)
    # A raw 0x9B (no UTF-8 sequence) in a name of a UTF-8 package is refused, named, never shown raw.
    data = package([("good.txt", "__type__=txtfile", b"good\n"), ("c1\u0085.txt", "__type__=txtfile", b"c\n"),
                    ("rawX.txt", "__type__=txtfile", b"raw\n")])
    assert data.count(b"rawX.txt") == 2
    archive = write(os.path.join(work, "raw.qpk"), data.replace(b"rawX.txt", b"raw\x9b.txt"))
    r = subprocess.run([qelhost, "retrieve", "--from", "FROM_ARCHIVE", "--location", archive, "--into", out + "-raw"],
                       capture_output=True, env=dict(os.environ, TMPDIR=TMP))
    assert r.returncode == 1 and b"is not valid UTF-8 at byte 4" in r.stderr, r.stderr
    assert b"\x9b" not in r.stderr + r.stdout and not os.path.exists(out + "-raw")


def unicode_path():
    """A name stored as CP437 bytes with Info-ZIP's Unicode Path field (as zip on Windows writes
    it) comes back under the field's UTF-8 name, as unzip and Python show it; a field whose CRC-32
    does not match the stored name is ignored, as unzip ignores it, and the stored bytes that are
    no UTF-8 become '_'."""
    raw = b"caf\x82 \x81.txt"
    for crc, written in ((zlib.crc32(raw), "caf\u00e9 \u00fc.txt"), (zlib.crc32(raw) ^ 1, "caf_ _.txt")):
        body = b"\x01" + struct.pack("<I", crc) + "caf\u00e9 \u00fc.txt".encode()
        path = os.path.join(work, "unicode.zip")
        with zipfile.ZipFile(path, "w") as z:
            info = zipfile.ZipInfo("cafX Y.txt")
            info.extra = struct.pack("<HH", 0x7075, len(body)) + body
            z.writestr(info, b"hello\n")
        with open(path, "rb") as f:
            data = f.read()
        assert data.count(b"cafX Y.txt") == 2
        archive = write(os.path.join(work, "unicode.qpk"), data.replace(b"cafX Y.txt", raw))
        out = os.path.join(work, "unicode-out-%x" % crc)
        r = subprocess.run([qelhost, "retrieve", "--from", "FROM_ARCHIVE", "--location", archive, "--into", out],
                           capture_output=True, env=dict(os.environ, TMPDIR=TMP))
        assert r.returncode == 0, r.stderr
        assert os.listdir(out) == [written], os.listdir(out)
        assert b"\x82" not in r.stdout and b"\x81" not in r.stdout, r.stdout


def one_note():
    """A package of ours with a line end appended: one note, though its data set opens the archive again."""
    src = os.path.join(work, "note-src")
    os.makedirs(src)
    write(os.path.join(src, "t.csv"), b"x,y\n1,2\n")
    write(os.path.join(src, "f.txt"), b"text\n")
    archive = publish("noted", "--text-file", "f.txt", "--csv", "t.csv", cwd=src)
    with open(archive, "ab") as f:
        f.write(b"\n")
    r = retrieve(archive, os.path.join(work, "note-out"))
    assert r.returncode == 0, r.stderr
    assert r.stderr.count("1 bytes follow the end record") == 1, r.stderr


def nested_chain(depth, leaf):
    """A package nested `depth` levels deep, the innermost holding one text file."""
    data = package([("leaf.txt", "__type__=txtfile", leaf)])
    for _ in range(depth):
        # Stored, so that building thousands of levels stays quick.
        data = package([("in.qpk", "__type__=package", data)], zipfile.ZIP_STORED)
    return data


def nested():
    deep = write(os.path.join(work, "deep.qpk"), nested_chain(2500, b"deep leaf\n"))
    start = time.time()
    r = retrieve(deep, os.path.join(work, "deep-out"), limit_as=2 << 30)
    assert r.returncode == 1, (r.returncode, r.stderr[-2000:])
    assert "16 levels deep" in r.stderr, r.stderr[-2000:]
    assert not os.path.exists(os.path.join(work, "deep-out"))
    assert_empty(TMP, "TMPDIR after the deep package")
    assert time.time() - start < 120

    shallow = write(os.path.join(work, "shallow.qpk"), nested_chain(3, b"shallow leaf\n"))
    out = os.path.join(work, "shallow-out")
    r = retrieve(shallow, out)
    assert r.returncode == 0, r.stderr
    with open(os.path.join(out, "in", "in", "in", "leaf.txt"), "rb") as f:
        assert f.read() == b"shallow leaf\n"
    assert_empty(TMP, "TMPDIR after the shallow package")


def fanned(fan, depth, desc=""):
    """Packages `fan` wide and `depth` deep, every level deflated; `fan` one-line files at the bottom.
    With `desc`, every package (in its header) and leaf carries it as its description."""
    d = f' __desc__="{desc}"' if desc else ""
    data = package([(f"leaf{i}.txt", "__type__=txtfile" + d, b"leaf\n") for i in range(fan)], meta=d)
    for _ in range(depth - 1):
        data = package([(f"p{i}.qpk", "__type__=package", data) for i in range(fan)], meta=d)
    return data


def bomb():
    # 16 wide, 4 deep: 65,536 leaves in about 20 KB. Refused at the bound on the entries of every
    # nested level together, in bounded memory, leaving nothing behind.
    archive = write(os.path.join(work, "bomb.qpk"), fanned(16, 4))
    assert os.path.getsize(archive) < 24 * 1024
    out = os.path.join(work, "bomb-out")
    start = time.time()
    r = retrieve(archive, out)
    assert r.returncode == 1, (r.returncode, r.stderr[-2000:])
    assert "more than 65,536 entries, every level together" in r.stderr, r.stderr[-2000:]
    assert not os.path.exists(out)
    assert_empty(TMP, "TMPDIR after the nested-package bomb")
    if not sanitized:
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
        assert peak <= 256 << 20, f"peak {peak >> 20} MiB"
    assert time.time() - start < 300
    # 4,096 leaves three deep stay within the bound and come back whole.
    archive = write(os.path.join(work, "wide.qpk"), fanned(16, 3))
    r = retrieve(archive, os.path.join(work, "wide-out"))
    assert r.returncode == 0, r.stderr[-2000:]
    with open(os.path.join(work, "wide-out", "p15", "p15", "leaf15.txt"), "rb") as f:
        assert f.read() == b"leaf\n"
    assert_empty(TMP, "TMPDIR after the wide package")
    # 16 wide and 4 deep again, every package and leaf described in 60,000 bytes: well within
    # the bound on entries, but each nested directory would bring megabytes into memory. Refused
    # at the bound on what every nested level brings into memory, naming it, below a fixed peak.
    archive = write(os.path.join(work, "described.qpk"), fanned(16, 4, "d" * 60000))
    assert os.path.getsize(archive) < 128 * 1024, os.path.getsize(archive)
    out = os.path.join(work, "described-out")
    r = retrieve(archive, out)
    assert r.returncode == 1, (r.returncode, r.stderr[-2000:])
    assert "more than 256 MiB of memory" in r.stderr and "status 0x80149fed" in r.stderr, r.stderr[-2000:]
    assert not os.path.exists(out)
    assert_empty(TMP, "TMPDIR after the description bomb")
    if not sanitized:
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
        assert peak < 512 << 20, f"peak {peak >> 20} MiB"


# Runs a command and says its peak RSS (KiB) on the last line of stderr. A child's peak counts
# what it held before exec, so qelhost starts from this small process, not from the test's own.
PEAK = ("import resource, subprocess, sys\n"
        "r = subprocess.run(sys.argv[1:])\n"
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)\n"
        "sys.exit(r.returncode)")


def retrieve_peak(archive, into):
    """retrieve's exit code, stderr, stdout and peak RSS in bytes: its own, not an earlier run's."""
    r = subprocess.run([sys.executable, "-c", PEAK, qelhost, "retrieve", "--from", "FROM_ARCHIVE", "--location", archive,
                        "--into", into], capture_output=True, text=True, env=dict(os.environ, TMPDIR=TMP))
    err, _, peak = r.stderr.rstrip("\n").rpartition("\n")
    return r.returncode, err, r.stdout, int(peak) * 1024


def long_member(z, name, comment, head, n, tail):
    """A deflated member of `head`, n bytes of 'a' and `tail`, written a piece at a time."""
    info = zipfile.ZipInfo(name)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.comment = comment.encode()
    piece = b"a" * (1 << 20)
    with z.open(info, "w", force_zip64=True) as f:
        f.write(head)
        for at in range(0, n, len(piece)):
            f.write(piece[:min(len(piece), n - at)])
        f.write(tail)


def text_package(abstract=0, references=(), described=0):
    """A package archive's bytes: an abstract of `abstract` bytes in its header, a URL reference
    member of each length in `references`, and `described` files with a description of 65,000 bytes."""
    path = os.path.join(work, "scratch-texts.zip")
    with zipfile.ZipFile(path, "w") as z:
        head = struct.pack(">i", 2) + struct.pack(">d", 0.0) * 2 + struct.pack(">i", abstract)
        long_member(z, "PackageMetaData", "__type__=meta", head, abstract, b"\0")
        for i, n in enumerate(references):
            long_member(z, f"ref{i}.url", "__type__=referen __reftype__=URL", b"http://", n, b"\n")
        for i in range(described):
            long_member(z, f"d{i}.txt", f'__type__=txtfile __desc__="{"d" * 65000}"', b"", 1, b"\n")
    with open(path, "rb") as f:
        return f.read()


def nested16(inner):
    return package([(f"p{i}.qpk", "__type__=package", inner) for i in range(16)])


def texts():
    """Every text a package brings whole into memory, its nested packages' too, is counted against
    one bound (256 MiB, a text three times over): read whole below it, refused past it naming it,
    the run's peak below 512 MiB either way."""
    mib = 1 << 20
    cases = [  # what, the archive's bytes, refused, the abstract the listing shows whole
        ("an honest abstract of 1 MiB", lambda: text_package(mib), False, mib),
        ("an abstract of 85 MiB, just under the bound", lambda: text_package(85 * mib), False, 85 * mib),
        ("an abstract of 86 MiB, just over it", lambda: text_package(86 * mib), True, None),
        # The package's own directory counts too: its texts twice.
        ("an abstract of 85 MiB beside 780 KB of descriptions", lambda: text_package(85 * mib, described=12), True, None),
        ("an abstract of 512 MiB", lambda: text_package(512 * mib), True, None),
        ("a nested package's abstract of 64 MiB", lambda: package([("p.qpk", "__type__=package", text_package(64 * mib))]),
         False, None),
        ("16 nested packages, each with an abstract of 64 MiB", lambda: nested16(text_package(64 * mib)), True, None),
        ("a reference of 64 MiB", lambda: text_package(0, [64 * mib]), False, None),
        ("16 references of 64 MiB", lambda: text_package(0, [64 * mib] * 16), True, None),
        ("16 nested packages, each with a reference of 64 MiB", lambda: nested16(text_package(0, [64 * mib])), True, None),
    ]
    for number, (what, make, refused, abstract) in enumerate(cases):
        data = make()
        assert len(data) < 1 << 20, (what, len(data))   # deflated about a thousand to one
        archive = write(os.path.join(work, "texts.qpk"), data)
        out = os.path.join(work, f"texts-out{number}")
        code, err, listing, peak = retrieve_peak(archive, out)
        if refused:
            assert code == 1, (what, code, err[-2000:])
            assert "more than 256 MiB of memory" in err and "status 0x80149fed" in err, (what, err[-2000:])
            assert not os.path.exists(out), what
        else:
            assert code == 0, (what, code, err[-2000:])
        if abstract:
            shown = [line[12:] for line in listing.splitlines() if line.startswith("  abstract: ")]
            assert shown == ["a" * abstract], (what, [len(t) for t in shown])
        assert_empty(TMP, f"TMPDIR after {what}")
        if not sanitized:
            assert peak < 512 << 20, f"{what}: peak {peak >> 20} MiB"
        print(f"{what}: exit {code}, peak {peak >> 20} MiB, archive {len(data)} bytes")
        shutil.rmtree(out, ignore_errors=True)


def queue_store(*args):
    env = {"QEL_QUEUE_STORE": os.path.join(work, "store")}
    r = run(*args, env=env)
    assert r.returncode == 0, (args, r.stderr)
    return r


def deep():
    """qelhost's own bound on nesting, met over a transport that has none (the queue store)."""
    with open(os.path.join(work, "leaf.txt"), "w") as f:
        f.write("deep leaf\n")
    env = {"QEL_QUEUE_STORE": os.path.join(work, "store")}
    results = {}
    for depth in (16, 17):
        queue_store("queue", "define", f"QM/D{depth}", "--transactional")   # one sync per package
        nesting = [a for i in range(depth) for a in ("--nested", f"n{i}")]
        queue_store("publish", "--to", "QUEUE", "--location", f"mqseries://QM/D{depth}", *nesting, "--text-file",
                    os.path.join(work, "leaf.txt"), *["--end-nested"] * depth)
        out = os.path.join(work, f"out{depth}")
        results[depth] = (run("retrieve", "--from", "FROM_QUEUE", "--location", f"mqseries://QM/D{depth}", "--into", out,
                              env=env), out)
    r, out = results[16]
    assert r.returncode == 0, r.stderr
    leaves = [os.path.join(d, "leaf.txt") for d, _, files in os.walk(out) if "leaf.txt" in files]
    assert len(leaves) == 1 and os.path.relpath(leaves[0], out).count(os.sep) == 16, leaves
    r, out = results[17]
    assert r.returncode == 1, r.stderr
    assert "16 levels deep" in r.stderr and "status 0x80149ff9" in r.stderr, r.stderr
    assert not os.path.exists(out), "a refused package left something below level 16"
    assert_empty(TMP, "TMPDIR")


def case():
    """Library names are case-blind: two data sets named Sales and SALES both come back, each
    with its own rows, whether the transport names them before (an archive) or while it reads
    them (a queue, where both are stored as SALES)."""
    for folder, name, rows in (("a", "Sales", "1,2\n"), ("b", "SALES", "3,4\n5,6\n")):
        os.makedirs(os.path.join(work, folder))
        with open(os.path.join(work, folder, name + ".csv"), "w") as f:
            f.write("x,y\n" + rows)
    csvs = [os.path.join(work, "a", "Sales.csv"), os.path.join(work, "b", "SALES.csv")]
    # An archive holds each data set as a member named in lower case: one of each, crafted into
    # one package under names that differ in case only.
    members = []
    for k, path in enumerate(csvs):
        with zipfile.ZipFile(publish(f"one{k}", "--csv", path)) as z:
            info = z.getinfo("sales.qad")
            members.append((("Sales", "SALES")[k] + ".qad", info.comment.decode(), z.read(info)))
    crafted = write(os.path.join(work, "crafted.qpk"), package(members))
    queue_store("queue", "define", "QM/CASE")
    queue_store("publish", "--to", "QUEUE", "--location", "mqseries://QM/CASE", "--csv", csvs[0], "--csv", csvs[1])
    env = {"QEL_QUEUE_STORE": os.path.join(work, "store")}
    for what, args in (("archive", ("--from", "FROM_ARCHIVE", "--location", crafted)),
                       ("queue", ("--from", "FROM_QUEUE", "--location", "mqseries://QM/CASE"))):
        out = os.path.join(work, "out-" + what)
        r = run("retrieve", *args, "--into", out, env=env)
        assert r.returncode == 0, (what, r.stderr)
        contents = []
        for name in sorted(os.listdir(os.path.join(out, "csv"))):
            with open(os.path.join(out, "csv", name), newline="") as f:
                contents.append([row for row in csv.reader(f)][1:])   # after the names row
        assert sorted(contents) == [[["1", "2"]], [["3", "4"], ["5", "6"]]], (what, contents)
        members = sorted(n for n in os.listdir(os.path.join(out, "library")) if not n.startswith("."))
        assert len(members) == 2, (what, members)


def maxl():
    text = b"forty-five bytes of text on two short lines\n\n"[:45]
    archive = write(os.path.join(work, "maxl.qpk"),
                    package([("a.txt", "__type__=txtfile __maxl__=2147483647", text),
                             ("b.txt", "__type__=txtfile __maxl__=5", b"0123456789\nabc\n")]))
    out = os.path.join(work, "maxl-out")
    # Far less address space than the declared line length.
    r = retrieve(archive, out, limit_as=1 << 30)
    assert r.returncode == 0, r.stderr
    with open(os.path.join(out, "a.txt"), "rb") as f:
        assert f.read() == text
    with open(os.path.join(out, "b.txt"), "rb") as f:
        assert f.read() == b"01234\n56789\nabc\n", "a line longer than __maxl__ is cut into records"
    assert_empty(TMP, "TMPDIR")


def wait_for(predicate, what, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class GatedArchive:
    """Serves an archive over HTTP on 127.0.0.1, each reply held until the gate opens, so that a
    retrieve can be caught in the middle of its run."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        self.requested, self.gate = threading.Event(), threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def reply(self, body):
                outer.requested.set()
                outer.gate.wait(120)
                try:
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(data)))
                    self.send_header("Content-Type", "application/octet-stream")
                    self.end_headers()
                    if body:
                        self.wfile.write(data)
                except OSError:
                    pass   # the client was killed meanwhile

            def do_HEAD(self):
                self.reply(False)

            def do_GET(self):
                self.reply(True)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/%s" % (self.server.server_address[1], os.path.basename(path))

    def close(self):
        self.gate.set()
        self.server.shutdown()
        self.server.server_close()


def staging_of(parent, target_name):
    return [n for n in os.listdir(parent) if n.startswith("." + target_name + ".partial-")]


def start_retrieve(archive, into):
    env = dict(os.environ, TMPDIR=TMP)
    return subprocess.Popen([qelhost, "retrieve", "--from", "FROM_ARCHIVE", "--location", archive, "--into", into],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def concurrent():
    a = publish("first", "--file", write(os.path.join(work, "one.txt"), b"first run\n"))
    b = publish("second", "--file", write(os.path.join(work, "one.txt"), b"second run\n"),
                "--file", write(os.path.join(work, "two.txt"), b"second only\n"))
    target = os.path.join(work, "shared")
    # The second run has checked the target and staged beside it; it waits for its archive
    # while the first run writes the target whole.
    gated = GatedArchive(b)
    try:
        second = start_retrieve(gated.url, target)
        assert gated.requested.wait(60), "the second run never asked for its archive"
        assert staging_of(work, "shared") != []
        first = retrieve(a, target)
        gated.gate.set()
        out, err = second.communicate(timeout=120)
    finally:
        gated.close()
    assert first.returncode == 0, first.stderr
    assert second.returncode == 1, (second.returncode, out, err)
    assert not any(line.startswith("written to") for line in out.splitlines()), out
    assert target in err, err
    assert sorted(os.listdir(target)) == ["one.txt"], os.listdir(target)   # no library/: no data set came
    with open(os.path.join(target, "one.txt"), "rb") as f:
        assert f.read() == b"first run\n"
    assert staging_of(work, "shared") == []
    assert_empty(TMP, "TMPDIR")


def killed():
    a = publish("pkg", "--file", write(os.path.join(work, "one.txt"), b"one\n"))
    target = os.path.join(work, "got")
    # A run killed outright leaves its staging folder and its work folder.
    gated = GatedArchive(a)
    holder = None
    try:
        victim = start_retrieve(gated.url, target)
        assert gated.requested.wait(60), "the run never asked for its archive"
        os.kill(victim.pid, signal.SIGKILL)
        victim.wait()
        assert len(staging_of(work, "got")) == 1, os.listdir(work)
        assert [n for n in os.listdir(TMP) if n.startswith("qelwork-")] != [], os.listdir(TMP)
        # Folders that look like ours but carry no marker, or whose owner lives, stay.
        live = os.path.join(work, ".got.partial-live")
        os.makedirs(live)
        holder = open(os.path.join(live, ".qel-owner"), "w")
        fcntl.flock(holder, fcntl.LOCK_EX)
        os.makedirs(os.path.join(work, ".got.partial-unmarked"))
        os.makedirs(os.path.join(TMP, "qelwork-abcdef"))
        dead_work = os.path.join(TMP, "qelwork-dead01")
        os.makedirs(dead_work)
        write(os.path.join(dead_work, ".qel-owner"), b"")
        write(os.path.join(dead_work, "some-copy.qpk"), b"x" * 1000)
        # A local archive needs no work folder: the run makes none and leaves TMPDIR as it is,
        # but sweeps the staging folders beside its target.
        before = sorted(os.listdir(TMP))
        r = retrieve(a, target)
        assert r.returncode == 0, r.stderr
        left = sorted(n for n in os.listdir(work) if n.startswith(".got."))
        assert left == [".got.partial-live", ".got.partial-unmarked"], left
        assert sorted(os.listdir(TMP)) == before, os.listdir(TMP)
        # A download goes to the work folder: making it sweeps the dead runs' folders first.
        gated.gate.set()
        r = retrieve(gated.url, os.path.join(work, "got-again"))
        assert r.returncode == 0, r.stderr
        assert sorted(os.listdir(TMP)) == ["qelwork-abcdef"], os.listdir(TMP)
    finally:
        gated.close()
        if holder:
            holder.close()


def interrupted():
    a = publish("pkg", "--file", write(os.path.join(work, "one.txt"), b"one\n"))
    # A run interrupted while it downloads removes its staging folder and its work folder, and
    # ends by the signal with its failed line; nothing arrives at the target.
    for sig in (signal.SIGTERM, signal.SIGINT):
        target = os.path.join(work, "got-%d" % sig)
        gated = GatedArchive(a)
        try:
            victim = start_retrieve(gated.url, target)
            assert gated.requested.wait(60), "the run never asked for its archive"
            assert len(staging_of(work, os.path.basename(target))) == 1, os.listdir(work)
            assert [n for n in os.listdir(TMP) if n.startswith("qelwork-")] != [], os.listdir(TMP)
            victim.send_signal(sig)
            out, err = victim.communicate(timeout=60)
        finally:
            gated.close()
        assert victim.returncode == -sig, (victim.returncode, err)
        assert err.endswith("qelhost retrieve: failed: FROM_ARCHIVE %s: stopped by %s: nothing was written into %s\n"
                            % (gated.url, sig.name, target)), err
        assert staging_of(work, os.path.basename(target)) == [], os.listdir(work)
        assert not os.path.exists(target)
        assert_empty(TMP, "TMPDIR")
    # A publish stopped before its first request (reading its CSV file from a pipe that never
    # ends) and one stopped while its first request waits for an answer: each says so.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    dav = "http://127.0.0.1:%d/dav/pkg" % silent.getsockname()[1]
    fifo = os.path.join(work, "rows.csv")
    os.mkfifo(fifo)
    for sig in (signal.SIGTERM, signal.SIGINT):
        victim = subprocess.Popen([qelhost, "publish", "--to", "WEBDAV", "--location", dav, "--csv", fifo],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ, TMPDIR=TMP))
        writer = None
        end = time.time() + 30
        while writer is None and time.time() < end:
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)   # succeeds once the run reads it
            except OSError:
                time.sleep(0.02)
        assert writer is not None, "the run never opened its CSV file"
        victim.send_signal(sig)
        out, err = victim.communicate(timeout=60)
        os.close(writer)
        assert victim.returncode == -sig, (victim.returncode, err)
        assert err.endswith("qelhost publish: stopped by %s before any destination was tried: nothing was "
                            "published\n" % sig.name), err
        assert_empty(TMP, "TMPDIR")
    # The stop waits for the request in flight, which ends when the server stalls for 2 s.
    victim = subprocess.Popen([qelhost, "publish", "--to", "WEBDAV", "--location", dav, "--text-file",
                               os.path.join(work, "one.txt")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=dict(os.environ, TMPDIR=TMP, QEL_STALL_TIMEOUT="2"))
    connection, _ = silent.accept()
    victim.send_signal(signal.SIGTERM)
    out, err = victim.communicate(timeout=60)
    connection.close()
    silent.close()
    assert victim.returncode == -signal.SIGTERM, (victim.returncode, err)
    assert err.endswith("qelhost publish: stopped by SIGTERM: nothing was published\n"), err


def refusals():
    """Entries that cannot come back: retrieve says which and why, exits 1 and writes nothing."""
    good = ("good.txt", "__type__=txtfile", b"fine\n")
    cases = [
        ("name not UTF-8", [good, ("badXY.bin", "__type__=binfile", b"b")], b"XY", b"\xc0\xaf",
         "is not valid UTF-8 at byte 4"),
        ("unknown type", [good, ("odd.bin", "__type__=gadget", b"b")], None, None, 'type "gadget"'),
        ("empty reference", [good, ("ref.txt", "__type__=referen __reftype__=URL", b"")], None, None,
         "ref.txt is a reference that names nothing"),
        ("HTML set short of bodies", [good, ("h.htm", "__type__=html __bodyCount__=3 __body__", b"<p/>")], None, None,
         "lists 3 body pieces but holds 1"),
        ("unclosed quote", [good, ("q.txt", "__type__=txtfile __desc__='open", b"q")], None, None,
         "single quote that is not closed"),
    ]
    for what, members, old, new, said in cases:
        data = package(members)
        if old:
            data = data.replace(old, new)
        into = os.path.join(work, "refused")
        r = retrieve(write(os.path.join(work, "refused.qpk"), data), into)
        assert r.returncode == 1, (what, r.returncode, r.stderr)
        assert said in r.stderr, (what, r.stderr)
        assert not os.path.exists(into), what

    # Members other tools wrote that the engine does not read: named, with the reason.
    src = os.path.join(work, "enc")
    os.makedirs(src)
    write(os.path.join(src, "PackageMetaData"), metadata())
    write(os.path.join(src, "n.txt"), b"secret text\n")
    enc = os.path.join(work, "enc.qpk")
    subprocess.run(["zip", "-q", "-P", "pw", enc, "PackageMetaData", "n.txt"], cwd=src, check=True)
    r = retrieve(enc, os.path.join(work, "enc-out"))
    assert r.returncode == 1 and '"n.txt": it is encrypted' in r.stderr, r.stderr

    # An archive that holds one name twice, or members that overlap, is no package.
    twice = package([good, good])
    r = retrieve(write(os.path.join(work, "twice.qpk"), twice), os.path.join(work, "twice-out"))
    assert r.returncode == 1 and 'two members are named "good.txt"' in r.stderr, r.stderr


mounts_made = Mounts(work)
mounted = mounts_made.mount


def mounts():
    try:
        volume = mounted("8m")
        if volume is None:
            print("skipped: no tmpfs mount (needs root)")
            return
        payload = random.Random(5).randbytes(3 << 20)
        a = publish("big", "--file", write(os.path.join(work, "big.bin"), payload))
        # An empty mount point as the target: the result is staged on its own file system.
        r = retrieve(a, volume)
        assert r.returncode == 0, r.stderr
        with open(os.path.join(volume, "big.bin"), "rb") as f:
            assert f.read() == payload
        assert [n for n in os.listdir(volume) if n.startswith(".")] == []

        # A full target: the failure names the file and the cause; nothing is left there.
        small = mounted("1m")
        r = retrieve(a, os.path.join(small, "out"))
        assert r.returncode == 1, r.stderr
        assert "No space left on device" in r.stderr and small in r.stderr, r.stderr
        # One failed: line for the run, and no word that the package came back.
        assert r.stderr.count("failed: FROM_ARCHIVE " + a) == 1, r.stderr
        assert "retrieved" not in r.stdout + r.stderr, r.stdout + r.stderr
        assert_empty(small, "the full target's file system")
        # A reference that cannot be saved is a failure of its entry, never reported written.
        refs = publish("refs", "--reference", "URL=http://example.org/" + "r" * 3000)
        filler = os.path.join(small, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"\0" * 4096):
                pass
        except OSError:
            pass
        os.close(fd)
        r = retrieve(refs, os.path.join(small, "refs"))
        assert r.returncode == 1, r.stderr
        assert "reference not saved" in r.stderr and "No space left on device" in r.stderr, r.stderr
        os.unlink(filler)
        assert_empty(small, "the full target's file system")

        # A publish onto a full disk names the archive and the cause, and leaves nothing there.
        r = run("publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + small, "--option", "ARCHIVE_NAME=full",
                "--file", os.path.join(work, "big.bin"))
        assert r.returncode != 0, r.stderr
        assert "No space left on device" in r.stderr and os.path.join(small, "full.qpk") in r.stderr, r.stderr
        assert_empty(small, "the full target's file system after the publish")

        # A full TMPDIR: the nested package's copy there fails, and the message names it.
        tiny = mounted("256k")
        nest = write(os.path.join(work, "nest.qpk"),
                     package([("in.qpk", "__type__=package", package([("big.bin", "", payload)], zipfile.ZIP_STORED))],
                             zipfile.ZIP_STORED))
        r = retrieve(nest, os.path.join(work, "nest-out"), env={"TMPDIR": tiny})
        assert r.returncode == 1, r.stderr
        assert "No space left on device" in r.stderr and tiny in r.stderr and "in TMPDIR" in r.stderr, r.stderr
        assert_empty(tiny, "the full TMPDIR")
    finally:
        mounts_made.unmount_all()


{"names": names, "nested": nested, "bomb": bomb, "texts": texts, "deep": deep, "case": case, "maxl": maxl, "concurrent": concurrent,
 "killed": killed, "interrupted": interrupted, "mounts": mounts, "refusals": refusals}[mode]()
print("ok")
