#!/usr/bin/env python3
"""The file-fault tables: a store's writer run again and again, each run with one of the host's
file calls failed (the N-th, QEL_FILE_FAULT=N in the test build), as a full or failing disk
would fail it. A first run in count mode lists the calls, and each is failed in turn (of a long
run's writes, each file's first, last and a few between). Each run must fail (exit code or
status not 0), leave the old state whole and leave nothing behind, or, where the failed call is
one the table names as harmless, succeed with the new state whole.

usage: file_fault_test.py MODE QELHOST WORK [QUEUE_REMOVAL]
  archive        qelhost publish --to ARCHIVE over an archive that is there
  retrieve       qelhost retrieve into a new folder and into an empty one
  queue_publish  qelhost publish to a plain and to a transactional queue of the embedded store
  queue_removal  a reader's removal of a package there (QUEUE_REMOVAL, queue_removal.cpp)
"""
import hashlib
import os
import random
import re
import shutil
import sqlite3
import subprocess
import sys
import zipfile
from collections import namedtuple

Call = namedtuple("Call", "n kind path failed")
# A call whose failure a run outlives: its kind, a pattern of its path, why it is harmless, a
# pattern the run's standard error must hold, and a pattern of paths that may stay.
Harmless = namedtuple("Harmless", "kind path why said leaves", defaults=(None, None))


def read_calls(log):
    calls = []
    if os.path.exists(log):
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                calls.append(Call(int(parts[0]), parts[1], parts[2], parts[3:] == ["failed"]))
    return calls


def chosen(calls, every=30, per_file=6):
    """Every call of a run of up to `every` calls; of a longer one every call but the writes, and
    of each file's writes the first, the last and some evenly between (`per_file` in all)."""
    if len(calls) <= every:
        return [c.n for c in calls]
    keep, writes = set(), {}
    for c in calls:
        if c.kind == "write":
            writes.setdefault(c.path, []).append(c.n)
        else:
            keep.add(c.n)
    for ns in writes.values():
        k = min(per_file, len(ns))
        keep |= {ns[round(i * (len(ns) - 1) / (k - 1))] for i in range(k)} if k > 1 else set(ns)
    return sorted(keep)


def aux(cmd, env):
    """A run that only sets up or looks: without the leak check at its end, which costs most of a
    short run under the sanitizers (the runs with a fault keep it)."""
    e = dict(env, ASAN_OPTIONS=env.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    return subprocess.run(cmd, env=e, capture_output=True, text=True, timeout=300)


def staging_steps(calls):
    """The calls of an inside staging folder that one beside the target does not make: the moves
    of its items into the target and its removal."""
    return [c.n for c in calls if c.kind in ("rename", "unlink") and
            re.search(r"/\.qelhost-partial-\d+(/[^/.][^/]*)?$", c.path)]


def tree(root):
    """Every file and folder below root: relative path -> sha256 of its bytes, or '/' for a folder."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(folder, d), root)] = "/"
        for f in files:
            with open(os.path.join(folder, f), "rb") as fh:
                out[os.path.relpath(os.path.join(folder, f), root)] = hashlib.sha256(fh.read()).hexdigest()
    return out


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


class Table:
    """One table: runs, rows and what went wrong."""

    def __init__(self, name, work, env, harmless):
        self.name, self.work, self.env = name, work, env
        self.harmless = harmless   # [Harmless]
        self.problems = []
        self.runs = 0
        self.log = os.path.join(work, name + ".calls")

    def run(self, cmd, fault):
        e = dict(self.env, QEL_FILE_FAULT="%s:%s" % (fault, self.log))
        if os.path.exists(self.log):
            os.remove(self.log)
        return subprocess.run(cmd, env=e, capture_output=True, text=True, timeout=300)

    def count(self, cmd):
        p = self.run(cmd, "count")
        if p.returncode != 0:
            sys.exit("%s: the run without a fault failed (%d): %s%s" % (self.name, p.returncode, p.stdout, p.stderr))
        calls = read_calls(self.log)
        kinds = sorted({c.kind for c in calls})
        print("%s: %d calls (%s)" % (self.name, len(calls), ", ".join(kinds)))
        return calls

    def faults(self, cmd, ns, setup):
        """Runs cmd once for each N, after setup, with the N-th call failed: (that call, the run)."""
        for n in ns:
            setup()
            proc = self.run(cmd, n)
            call = self.failed_call(n, proc)
            if call:
                yield call, proc

    def failed_call(self, n, proc):
        self.runs += 1
        hit = [c for c in read_calls(self.log) if c.failed]
        if not hit:
            self.problem(n, None, "no call %d was made (the run made fewer calls than the count)" % n, proc)
        return hit[0] if hit else None

    def harmless_as(self, call, proc):
        for h in self.harmless:
            if call.kind == h.kind and re.search(h.path, call.path) and (not h.said or re.search(h.said, proc.stderr)):
                return h
        return None

    def problem(self, n, call, why, proc=None):
        what = "%s %s" % (call.kind, call.path) if call else "?"
        text = "%s N=%d (%s): %s" % (self.name, n, what, why)
        if proc is not None:
            text += "\n    exit %d; stderr: %s" % (proc.returncode, proc.stderr.strip()[-1500:])
        print("FAIL: " + text)
        self.problems.append(text)

    def row(self, call, outcome):
        print("  %4d %-8s %-60s %s" % (call.n, call.kind, call.path[-60:], outcome))

    def succeeded(self, call, proc, left, damage):
        """A run that said success: only a harmless fault, and then the new state whole."""
        h = self.harmless_as(call, proc)
        if h and h.leaves:
            left = [p for p in left if not re.search(h.leaves, p)]
        if not h:
            self.problem(call.n, call, "the fault was reported as success", proc)
        elif left or damage:
            self.problem(call.n, call, "harmless fault, but the result is not whole: %s" % (leftover(left) or damage), proc)
        else:
            self.row(call, "harmless: " + h.why)

    def failed(self, call, proc, left, damage, outcome="failed; old state whole, nothing left"):
        if left or damage:
            self.problem(call.n, call, leftover(left) or damage, proc)
        else:
            self.row(call, outcome)


def left_in(folder, expected=()):
    """The paths in folder beyond the names expected."""
    names = os.listdir(folder) if os.path.isdir(folder) else []
    return sorted(os.path.join(folder, n) for n in names if n not in expected)


def leftover(paths):
    return "left behind: " + ", ".join(paths) if paths else ""


# ---- archive: publish over an archive that is there ----

def archive_table(qelhost, work, env):
    src = fresh(os.path.join(work, "src"))
    rng = random.Random(86)
    files = {"old.txt": b"the old package\n", "a.txt": b"".join(b"line %d\n" % i for i in range(200)),
             # incompressible and over 1 MiB: several writes, the deflate pool, a header patched
             # by a positioned write after its bytes left the buffer
             "big.bin": rng.randbytes(1_300_000)}
    for name, data in files.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    out = os.path.join(work, "out")
    archive = os.path.join(out, "pkg.qpk")
    put = [qelhost, "publish", "--to", "ARCHIVE", "--location", out, "--option", "ARCHIVE_NAME=pkg"]

    fresh(out)
    p = aux(put + ["--text-file", os.path.join(src, "old.txt")], env)
    if p.returncode != 0:
        sys.exit("the old archive was not written: " + p.stderr)
    with open(archive, "rb") as f:
        old = f.read()

    # The part file of a writer that was killed, which the next writer sweeps.
    stale = archive + ".partSTALE1"

    def old_archive():
        fresh(out)
        with open(archive, "wb") as f:
            f.write(old)
        with open(stale, "wb") as f:
            f.write(b"PK")

    new = put + ["--text-file", os.path.join(src, "a.txt"), "--file", os.path.join(src, "big.bin")]
    t = Table("archive", work, env, [
        Harmless("open", re.escape(out) + "$", "the folder opened for its sync after the rename: the archive is in place"),
        Harmless("fsync", re.escape(out) + "$", "the folder's sync after the rename: the archive is in place"),
        Harmless("open", re.escape(stale) + "$", "the sweep of a killed writer's part file: the next writer's",
                 None, re.escape(stale) + "$"),
        Harmless("unlink", re.escape(stale) + "$", "the sweep of a killed writer's part file: the next writer's",
                 None, re.escape(stale) + "$"),
    ])
    old_archive()
    calls = t.count(new)
    for call, proc in t.faults(new, chosen(calls), old_archive):
        left = left_in(out, ["pkg.qpk"]) + left_in(env["TMPDIR"])
        with open(archive, "rb") as f:
            now = f.read()
        if proc.returncode == 0:
            t.succeeded(call, proc, left, new_archive_fault(archive, files))
        else:   # a failed run may or may not have swept the killed writer's part file
            t.failed(call, proc, [p for p in left if p != stale], "" if now == old else "the old archive changed")
    return t


def new_archive_fault(archive, files):
    """Why the archive is not the new package whole, or ''."""
    try:
        with zipfile.ZipFile(archive) as z:
            if z.testzip() is not None:
                return "a member's CRC fails"
            got = {n: z.read(n) for n in z.namelist()}
    except (zipfile.BadZipFile, OSError) as e:
        return "not a whole zip: %s" % e
    for name in ("a.txt", "big.bin"):
        if files[name] not in got.values():
            return "%s is not in the archive as it was given" % name
    return ""


# ---- retrieve: into a new folder and into an empty one ----

def retrieve_table(qelhost, work, env):
    src = fresh(os.path.join(work, "src"))
    files = {"a.txt": b"hello\nworld\n", "b.bin": bytes(range(256)) * 12,
             "d.csv": b"ID,NAME,AMOUNT\n1,x,2.5\n2,y,3\n"}
    for name, data in files.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    p = aux([qelhost, "publish", "--to", "ARCHIVE", "--location", src, "--option", "ARCHIVE_NAME=rich",
             "--text-file", os.path.join(src, "a.txt"), "--file", os.path.join(src, "b.bin"),
             "--csv", os.path.join(src, "d.csv"), "--reference", "URL=http://example.org/x",
             "--nested", "inner", "--text-file", os.path.join(src, "a.txt"), "--end-nested"], env)
    if p.returncode != 0:
        sys.exit("the package was not published: " + p.stderr)
    archive = os.path.join(src, "rich.qpk")
    ref = os.path.join(work, "ref")
    shutil.rmtree(ref, ignore_errors=True)
    p = aux([qelhost, "retrieve", "--from", "FROM_ARCHIVE", "--location", archive, "--into", ref], env)
    if p.returncode != 0:
        sys.exit("the package did not come back: " + p.stderr)
    whole = tree(ref)
    capture = "the CSV written as the data set came: it is exported from the library instead"
    library = "the package's data sets as a library of their own (a warning): the entries come back without it"
    harmless = [
        Harmless("mkdir", r"/csv$", capture),
        Harmless("open", r"/csv/\.\d+\.part$", capture),
        Harmless("write", r"/csv/\.\d+\.part$", capture),
        Harmless("rename", r"/csv/\.\d+\.part$", capture),
        Harmless("open", r"(/rich|-inner)\.qpk$", library, "WARNING"),
        Harmless("mkdir", r"/arc64qpk-XXXXXX$", library, "WARNING"),
        Harmless("unlink", r"/qelwork-\w+/arceng-\d+-\d+-inner\.qpk$", "the nested package's copy: the work folder goes with it"),
        Harmless("unlink", r"/\.qelhost-partial-\d+$", "the emptied staging folder: it stays, named in a warning",
                 r"warning: cannot remove .*/\.qelhost-partial-\d+", r"/\.qelhost-partial-\d+$"),
    ]
    tables = []
    for variant in ("new", "empty"):
        parent = os.path.join(work, "t-" + variant)
        target = os.path.join(parent, "back")
        cmd = [qelhost, "retrieve", "--from", "FROM_ARCHIVE", "--location", archive, "--into", target]

        def clean():
            fresh(parent)
            fresh(env["TMPDIR"])
            if variant == "empty":
                os.makedirs(target)

        t = Table("retrieve-" + variant, work, env, harmless)
        clean()
        calls = t.count(cmd)
        ns = chosen(calls, per_file=4) if variant == "new" else staging_steps(calls)
        for call, proc in t.faults(cmd, ns, clean):
            left = left_in(parent, ["back"] if variant == "empty" or proc.returncode == 0 else []) + \
                left_in(env["TMPDIR"])
            if proc.returncode == 0:
                left += [p for p in left_in(target) if os.path.basename(p).startswith(".qelhost-partial-")]
                got = {k: v for k, v in tree(target).items() if not k.startswith(".qelhost-partial-")}
                t.succeeded(call, proc, left, "" if got == whole else "the folder differs: %s" % diff(got, whole))
            else:
                t.failed(call, proc, left_in(target) + left, "")
        tables.append(t)
    return tables


def diff(got, want):
    keys = sorted(set(got) | set(want))
    return ", ".join("%s (%s)" % (k, "extra" if k not in want else "missing" if k not in got else "differs")
                     for k in keys if got.get(k) != want.get(k))


# ---- queue: a publish to the embedded store, and a removal ----

def store_dump(store):
    """The store's rows that hold packages and their owners, read from a copy (SQLite may write
    beside a database it opens)."""
    scratch = store.rstrip("/") + ".read"
    shutil.rmtree(scratch, ignore_errors=True)
    shutil.copytree(store, scratch)
    db = sqlite3.connect(os.path.join(scratch, "QM.qdb"))
    rows = {}
    for table in ("queues", "messages", "bodies", "owners", "writers"):
        rows[table] = sorted(db.execute("SELECT * FROM " + table).fetchall(), key=repr)
    db.close()
    shutil.rmtree(scratch)
    return rows


def queue_tables(qelhost, work, env, part, removal):
    src = fresh(os.path.join(work, "src"))
    for name, data in {"old.txt": b"the old package\n", "a.txt": b"hello\nworld\n",
                       "b.bin": bytes(range(256)) * 40}.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    base = os.path.join(work, "store-base")
    shutil.rmtree(base, ignore_errors=True)
    e = dict(env, QEL_QUEUE_STORE=base)
    # A plain queue, and one whose publishes are transactions.
    for queue, flags in (("QM/P", []), ("QM/T", ["--transactional"])):
        for cmd in (["queue", "define", queue] + flags, ["publish", "--to", "QUEUE", "--location", "mqseries://" + queue,
                                                         "--text-file", os.path.join(src, "old.txt")]):
            p = aux([qelhost] + cmd, e)
            if p.returncode != 0:
                sys.exit("setting up the store: " + p.stdout + p.stderr)
    store = os.path.join(work, "store")
    e = dict(env, QEL_QUEUE_STORE=store)

    def from_base(source=base):
        shutil.rmtree(store, ignore_errors=True)
        shutil.copytree(source, store)

    # The checkpoint as the store closes: what it would copy stays in SQLite's journal (its WAL
    # and index files), which the next open that writes checkpoints. A failed write of the WAL
    # after the package's end message was committed is the put handle's record: it stays for
    # queue clean, and the package stands.
    checkpoint = "the checkpoint as the store closes: the WAL keeps what it copies, for the next open"
    harmless = [Harmless(kind, r"/QM\.qdb$", checkpoint, None, r"/QM\.qdb-(wal|shm)$")
                for kind in ("write", "truncate", "fsync")] + [
        Harmless("fsync", r"/QM\.qdb-wal$", checkpoint, None, r"/QM\.qdb-(wal|shm)$"),
        Harmless("unlink", r"/QM\.qdb-wal$", checkpoint, None, r"/QM\.qdb-(wal|shm)$"),
        Harmless("write", r"/QM\.qdb-wal$", "the put handle's record after the package's end message: queue clean "
                 "drops it, the package stands", None, r"/QM\.qdb-(wal|shm)$")]
    def publish_to(queue):
        return [qelhost, "publish", "--to", "QUEUE", "--location", "mqseries://" + queue,
                "--text-file", os.path.join(src, "a.txt"), "--file", os.path.join(src, "b.bin")]

    tables = []
    from_base()
    before = store_dump(store)
    for queue in ("QM/P", "QM/T") if part == "publish" else ():
        publish = publish_to(queue)
        t = Table("queue-publish-" + queue[-1], work, e, harmless)
        for call, proc in t.faults(publish, chosen(t.count(publish), per_file=4), from_base):
            left = left_in(store, ["QM.qdb"]) + left_in(env["TMPDIR"])
            if proc.returncode == 0:
                t.succeeded(call, proc, left, published_fault(qelhost, e, work, src, queue) or
                            cleaned_fault(qelhost, e, store, queue))
            else:
                t.failed(call, proc, left, "" if store_dump(store) == before else "the store's rows changed")
        tables.append(t)
    if part == "publish":
        return tables

    # The removal: two packages, the first removed by a reader of its own.
    two = os.path.join(work, "store-two")
    from_base()
    p = aux(publish_to("QM/P"), e)
    if p.returncode != 0:
        sys.exit("the second package was not published: " + p.stderr)
    shutil.rmtree(two, ignore_errors=True)
    shutil.copytree(store, two)
    both = store_dump(two)
    # A reader opens the store for writing where it can; where not, read-only, and the removal
    # then opens it for writing again.
    reading = "the reader's open of the store for writing: it reads read-only, and the removal opens it again"
    r = Table("queue-removal", work, e, harmless + [Harmless("open", r"/QM\.qdb(-wal)?$", reading, None,
                                                                      r"/QM\.qdb-(wal|shm)$")])
    remove = [removal, "QM/P"]
    from_base(two)
    calls = r.count(remove)
    from_base(two)
    if removal_status(r.run(remove, "count")) != 0:
        sys.exit("the removal without a fault failed")
    taken = store_dump(store)
    for call, proc in r.faults(remove, chosen(calls), lambda: from_base(two)):
        st = removal_status(proc)
        left = left_in(store, ["QM.qdb"]) + left_in(env["TMPDIR"])
        if st == 0 and proc.returncode == 0:
            r.succeeded(call, proc, left, "the store is not the one removed" if store_dump(store) != taken
                        else cleaned_fault(qelhost, e, store))
        elif st == 0x00149868:
            # The package was taken (its end message is gone): clean removes the rest.
            c = aux([qelhost, "queue", "clean", "QM/P"], e)
            r.failed(call, proc, left, "" if c.returncode == 0 and store_dump(store) == taken
                     else "queue clean did not take the rest: " + c.stdout + c.stderr,
                     "taken, not every message removed: queue clean removed the rest")
        else:
            r.failed(call, proc, left, "" if store_dump(store) == both else "the store's rows changed")
    tables.append(r)
    return tables


def cleaned_fault(qelhost, env, store, queue="QM/P"):
    """Why the next ordinary run that writes (queue clean) does not leave the store as a publish
    without a fault would: nothing removed, no put handle on record, SQLite's journal gone."""
    c = aux([qelhost, "queue", "clean", queue], env)
    if c.returncode != 0 or not c.stdout.startswith("0 messages"):
        return "queue clean after it: " + c.stdout + c.stderr
    if store_dump(store)["writers"]:
        return "a put handle stays on record after queue clean"
    return leftover(left_in(store, ["QM.qdb"]))


def removal_status(proc):
    m = re.search(r"^(removal|open) 0x([0-9a-f]{8})$", proc.stdout, re.M)
    if not m:
        return None
    return int(m.group(2), 16) if m.group(1) == "removal" else -1


def published_fault(qelhost, env, work, src, queue):
    """Why the queue does not hold the old package and the new one whole, or ''."""
    into = os.path.join(work, "published")
    shutil.rmtree(into, ignore_errors=True)
    p = aux([qelhost, "retrieve", "--from", "FROM_QUEUE", "--location", "mqseries://" + queue, "--into", into], env)
    if p.returncode != 0:
        return "the queue's packages do not come back: " + p.stderr
    got = tree(into)
    want = {"old.txt": src, "a.txt": src, "b.bin": src}
    for name in want:
        paths = [k for k in got if os.path.basename(k) == name]
        with open(os.path.join(src, name), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        if len(paths) != 1 or got[paths[0]] != digest:
            return "%s did not come back once and whole: %s" % (name, sorted(got))
    return ""


def main():
    mode, qelhost, work = sys.argv[1], sys.argv[2], sys.argv[3]
    fresh(work)
    env = dict(os.environ, TMPDIR=fresh(os.path.join(work, "tmp")))
    env.pop("QEL_FILE_FAULT", None)
    if mode == "archive":
        tables = [archive_table(qelhost, work, env)]
    elif mode == "retrieve":
        tables = retrieve_table(qelhost, work, env)
    elif mode in ("queue_publish", "queue_removal"):
        env["QEL_QUEUE_BROKER"] = ""
        tables = queue_tables(qelhost, work, env, mode[6:], sys.argv[4])
    else:
        sys.exit(__doc__)
    for t in tables:
        print("%s: %d runs, %d problem(s)" % (t.name, t.runs, len(t.problems)))
    problems = [p for t in tables for p in t.problems]
    if problems:
        print("%d problem(s)" % len(problems))
        return 1
    print("all passed")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
