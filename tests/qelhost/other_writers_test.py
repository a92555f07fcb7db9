#!/usr/bin/python3
"""qelhost retrieve of zips that other tools wrote, as a new user would run it: every file comes
back byte for byte (a binary file of CR LF and NUL bytes, a text file of CR LF lines without a
last line end, an empty file), the run ends 0, and the missing package information is a note.
So do archives with bytes after their end (a line a mail gateway added, with a note naming how many;
zeros), archives that zip -fz added to, and members with comments (zip -c, Python's ZipInfo.comment:
plain files, with a note). An empty zip is a package without entries, said in a note.

QELHOST DIR
Info-ZIP's zip (its modes), bsdtar (deflate, store, streamed to a pipe that pads with zeros),
7-Zip (deflate, copy, bzip2) and Python's zipfile (its modes) are installed by CI; jar where a
JDK is present.
"""
import os, random, shutil, subprocess, sys, zipfile

qelhost, work = sys.argv[1], sys.argv[2]
shutil.rmtree(work, ignore_errors=True)
src = os.path.join(work, "src")
os.makedirs(src)

rng = random.Random(48)
binary = bytes(rng.randrange(256) for _ in range(200_000)) + b"\r\n\0\r\n\r\r\n\n\0"
files = {
    "data.bin": b"\r\n\0" + binary + b"\r\n",
    "notes.txt": b"first line\r\nsecond line\r\n\r\nlast line without an end",
    "empty.txt": b"",
}
for name, data in files.items():
    with open(os.path.join(src, name), "wb") as f:
        f.write(data)
names = " ".join(files)


def python(**kw):
    args = ", ".join(f"{k}={v}" for k, v in kw.items())
    return ("/usr/bin/python3 -c 'import sys, zipfile\n"
            f"with zipfile.ZipFile(sys.argv[1], \"w\", {args}) as z:\n"
            "    for n in sys.argv[2:]: z.write(n)' OUT " + names)


PYTHON_TO_PIPE = ("/usr/bin/python3 -c 'import sys, zipfile\n"
                  "with zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                  "    for n in sys.argv[1:]: z.write(n)' " + names + " | cat > OUT")
GATEWAY = "\r\n-- \r\nThis message was checked for viruses by the mail gateway.\r\n"
PYTHON_WRITESTR = ("/usr/bin/python3 -c 'import sys, zipfile\n"
                   "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED, compresslevel=9) as z:\n"
                   "    for n in sys.argv[2:]: z.writestr(n, open(n, \"rb\").read())' OUT " + names)

# A comment on one member, as ZipInfo.comment sets it.
PYTHON_MEMBER_COMMENT = ("/usr/bin/python3 -c 'import sys, zipfile\n"
                         "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                         "    for n in sys.argv[2:]:\n"
                         "        i = zipfile.ZipInfo.from_file(n)\n"
                         "        i.compress_type = zipfile.ZIP_DEFLATED\n"
                         "        i.comment = b\"checked by J. Doe\" if n == \"notes.txt\" else b\"\"\n"
                         "        z.writestr(i, open(n, \"rb\").read())' OUT " + names)

writers = [
    ("zip", f"zip -q OUT {names}"),
    ("zip -0", f"zip -q -0 OUT {names}"),
    ("zip -fz (Zip64)", f"zip -q -fz OUT {names}"),
    ("zip to a pipe", f"zip -q - {names} | cat > OUT"),
    ("zip -fd (data descriptors)", f"zip -q -fd OUT {names}"),
    ("bsdtar deflate", f"bsdtar --format zip -cf OUT {names}"),
    ("bsdtar store", f"bsdtar --format zip --options zip:compression=store -cf OUT {names}"),
    ("bsdtar to a pipe (zero padding)", f"bsdtar -c --format zip -f - {names} | cat > OUT"),
    ("7z deflate", f"7z a -tzip -bd OUT {names} > /dev/null"),
    ("7z copy", f"7z a -tzip -mm=Copy -bd OUT {names} > /dev/null"),
    ("7z bzip2", f"7z a -tzip -mm=BZip2 -bd OUT {names} > /dev/null"),
    ("Python stored", python(compression="zipfile.ZIP_STORED")),
    ("Python deflated", python(compression="zipfile.ZIP_DEFLATED")),
    ("Python deflated level 1", python(compression="zipfile.ZIP_DEFLATED", compresslevel="1")),
    ("Python bzip2", python(compression="zipfile.ZIP_BZIP2")),
    ("Python without Zip64", python(compression="zipfile.ZIP_DEFLATED", allowZip64="False")),
    ("Python writestr level 9", PYTHON_WRITESTR),
    ("Python to a pipe (data descriptors)", PYTHON_TO_PIPE),
    # A comment on each member (zip -c asks for one a line) or on one: plain files, in one note.
    ("zip -c (member comments)", f"printf \"the data\\nstatus = 'draft\\n__init__ of nothing\\n\" | zip -q -c OUT {names}"),
    ("Python, a comment on one member", PYTHON_MEMBER_COMMENT),
    # What unzip, 7-Zip and Python read as well: bytes after the end, members added in Zip64 form.
    ("zip, then zip -fz adding to it", "zip -q OUT data.bin notes.txt && zip -q -fz OUT empty.txt"),
    ("Python, then a mail gateway's lines", python(compression="zipfile.ZIP_DEFLATED") + " && printf '" +
     GATEWAY.replace("\r", "\\r").replace("\n", "\\n") + "' >> OUT"),
    ("bsdtar to a pipe, then 200 KiB of zeros", f"bsdtar -c --format zip -f - {names} | cat > OUT && "
                                                "head -c 204800 /dev/zero >> OUT"),
]
# The notes a writer's archive gets besides the one on the missing package information.
NOTES = {"Python, then a mail gateway's lines": [f"NOTE: {len(GATEWAY)} bytes follow the end record of the archive"],
         "zip -c (member comments)": ["NOTE: Archive member data.bin carries a comment that is not a package property "
                                      "text (3 such members in the package)"],
         "Python, a comment on one member": ["NOTE: Archive member notes.txt carries a comment that is not a package "
                                             "property text (1 such members in the package)"]}
if shutil.which("jar"):
    writers += [("jar", f"jar cf OUT {names}"), ("jar without manifest", f"jar cfM OUT {names}")]
else:
    print("jar is not installed: its archives are not tried")

failures = []
for number, (label, command) in enumerate(writers):
    archive = os.path.join(work, f"w{number}.qpk")
    made = subprocess.run(command.replace("OUT", archive), shell=True, cwd=src, capture_output=True, text=True)
    if made.returncode != 0 or not os.path.exists(archive):
        failures.append(f"{label}: the writer failed: {made.stderr}")
        continue
    into = os.path.join(work, f"out{number}")
    r = subprocess.run([qelhost, "retrieve", "--from", "FROM_ARCHIVE", "--location", archive, "--into", into],
                       capture_output=True, text=True)
    if r.returncode != 0:
        failures.append(f"{label}: exit {r.returncode}: {r.stderr}")
        continue
    if "ERROR" in r.stderr or "has no PackageMetaData member" not in r.stderr:
        failures.append(f"{label}: messages: {r.stderr}")
    notes = NOTES.get(label, [])
    if r.stderr.count("NOTE:") != 1 + len(notes) or any(note not in r.stderr for note in notes):
        failures.append(f"{label}: notes: {r.stderr}")
    for name, data in files.items():
        path = os.path.join(into, name)
        got = open(path, "rb").read() if os.path.exists(path) else None
        if got != data:
            failures.append(f"{label}: {name} came back as {'nothing' if got is None else f'{len(got)} bytes'} "
                            f"instead of {len(data)} bytes")

# An empty zip: no entries, a note, nothing written, exit 0.
empty = os.path.join(work, "empty.qpk")
zipfile.ZipFile(empty, "w").close()
r = subprocess.run([qelhost, "retrieve", "--from", "FROM_ARCHIVE", "--location", empty, "--into",
                    os.path.join(work, "out-empty")], capture_output=True, text=True)
if r.returncode != 0 or "ERROR" in r.stderr or "holds no members" not in r.stderr or os.listdir(os.path.join(work, "out-empty")):
    failures.append(f"empty zip: exit {r.returncode}: {r.stderr}")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
