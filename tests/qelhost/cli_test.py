#!/usr/bin/python3
"""The qelhost command line end to end, read back by independent readers.

csv QELHOST DIR    a CSV file of many rows through `publish --csv` and `retrieve`: the
                   retrieved CSV, read by Python's csv module, holds the same rows
entries QELHOST DIR  many file entries through `publish --file` and `retrieve`: ids in
                   order, every file back byte for byte
help QELHOST DIR SOURCE  every environment variable the sources read (and every setting they
                   ask the session for) is named in `qelhost help`
"""
import csv, os, random, re, shutil, subprocess, sys

mode, qelhost, work = sys.argv[1], sys.argv[2], sys.argv[3]
source = sys.argv[4] if len(sys.argv) > 4 else None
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


# Names of the form QEL_... that are no setting: headers of the queue messages on a broker.
MESSAGE_HEADERS = {"QEL_MSGTYPE", "QEL_REPR", "QEL_WRITER"}
# Read by the test build alone (its file-fault layer): the optimised build has no such setting.
TEST_BUILD_SETTINGS = {"QEL_FILE_FAULT"}


def settings_read():
    """Every name a getenv() call reads and every QEL_ name the code of the program holds (a
    configuration value falls back to the environment variable of its name)."""
    names = set()
    skip = {"tests", "bench", "build", "docs", "scripts", "samples", "cmake"}
    for top in sorted(os.listdir(source)):
        if top in skip or top.startswith(".") or not os.path.isdir(os.path.join(source, top)):
            continue
        for folder, _, files in os.walk(os.path.join(source, top)):
            for f in files:
                if not f.endswith((".cpp", ".h", ".def")):
                    continue
                with open(os.path.join(folder, f), encoding="utf-8", errors="replace") as h:
                    text = h.read()
                names.update(re.findall(r'getenv\(\s*"([A-Za-z_][A-Za-z0-9_]*)"', text))
                names.update(re.findall(r'"(QEL_[A-Z0-9_]+)"', text))
    return names - MESSAGE_HEADERS - TEST_BUILD_SETTINGS


def help_names_settings():
    r = subprocess.run([qelhost, "help"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    shown = set(re.findall(r"[A-Z_][A-Z0-9_]+", r.stdout))
    read = settings_read()
    assert {"QEL_QUEUE_STORE", "QEL_QUEUE_BROKER", "TMPDIR", "XDG_DATA_HOME", "HOME"} <= read, sorted(read)
    missing = sorted(read - shown)
    assert not missing, "settings the code reads that qelhost help does not name: %s" % missing


{"csv": csv_round_trip, "entries": many_entries, "help": help_names_settings}[mode]()
print("ok")
