#!/usr/bin/python3
"""The qelhost command line end to end, read back by independent readers.

csv QELHOST DIR    a CSV file of many rows through `publish --csv` and `retrieve`: the
                   retrieved CSV, read by Python's csv module, holds the same rows
entries QELHOST DIR  many file entries through `publish --file` and `retrieve`: ids in
                   order, every file back byte for byte
"""
import csv, os, random, shutil, subprocess, sys

mode, qelhost, work = sys.argv[1], sys.argv[2], sys.argv[3]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)


def run(*args, cwd=None):
    r = subprocess.run([qelhost, *args], cwd=cwd, capture_output=True, text=True)
    assert r.returncode == 0, f"{args[0]} failed: {r.stderr}"
    return r.stdout


def csv_round_trip():
    rng = random.Random(7)
    rows = []
    for i in range(40000):
        # Every row may hold the separator, quotes and line ends inside a quoted value.
        name = rng.choice(["plain", "with, comma", 'say "hi"', "two\r\nlines", "x" * 40, "n%d" % i])
        rows.append([str(i), name, repr(i * 0.25), "" if i % 7 == 0 else "k%d" % (i % 13)])
    src = os.path.join(work, "many.csv")
    with open(src, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["id", "name", "value", "note"])
        w.writerows(rows)
    run("publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + work, "--option", "ARCHIVE_NAME=many",
        "--csv", src)
    out = os.path.join(work, "back")
    run("retrieve", "--from", "FROM_ARCHIVE", "--location", os.path.join(work, "many.qpk"), "--into", out)
    with open(os.path.join(out, "csv", "many.csv"), newline="") as f:
        back = list(csv.reader(f))
    assert back[0] == ["id", "name", "value", "note"], back[0]
    assert len(back) - 1 == len(rows), (len(back), len(rows))
    for want, got in zip(rows, back[1:]):
        assert got[0] == want[0] and got[1] == want[1] and got[3] == want[3], (want, got)
        assert float(got[2]) == float(want[2]), (want, got)


def many_entries():
    src = os.path.join(work, "files")
    os.makedirs(src, exist_ok=True)
    names = ["f%05d.dat" % i for i in range(3000)]
    for k, n in enumerate(names):
        with open(os.path.join(src, n), "wb") as f:
            f.write(bytes([k % 251]) * (k % 97 + 1))
    args = ["publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + work, "--option", "ARCHIVE_NAME=files"]
    for n in names:
        args += ["--file", n]
    run(*args, cwd=src)
    out = os.path.join(work, "files-back")
    listing = run("retrieve", "--from", "FROM_ARCHIVE", "--location", os.path.join(work, "files.qpk"), "--into", out)
    ids = [int(line.split()[0]) for line in listing.splitlines() if line.strip().endswith(".dat")]
    assert ids == list(range(2, 3002)), ids[:5]
    for n in names:
        with open(os.path.join(src, n), "rb") as a, open(os.path.join(out, n), "rb") as b:
            assert a.read() == b.read(), n


{"csv": csv_round_trip, "entries": many_entries}[mode]()
print("ok")
