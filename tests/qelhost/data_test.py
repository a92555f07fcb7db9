#!/usr/bin/python3
"""Data sets through `qelhost publish --csv` and `retrieve` as a user meets them.

exact QELHOST DIR     numbers come back in csv/NAME.csv exactly (shortest text, -0, missing)
cases QELHOST DIR     a table of CSV files through ARCHIVE and QUEUE: every value back as given
                      (read by Python's csv module) or the change named on standard error (a
                      warning, or a note for leading zeros and empty lines passed over)
roundtrip QELHOST DIR retrieve -> publish -> retrieve gives the same CSV and the same data set
names QELHOST DIR     CSV file names that are no data set names, --dest-name, two of one stem
messages QELHOST DIR  every refusal names its subject and its cause
shapes QELHOST DIR    CSV files as spreadsheets and editors write them (Windows' encoding, UTF-16,
                      blanks around quotes and names, other separators): read as Python's csv
                      reads them, or the change named, or refused saying what to do
advice QELHOST DIR    every encoding, separator and byte-order advice, followed, reads the file; the
                      notes at their edges
mounts QELHOST DIR    a full TMPDIR during --csv and a full --into (needs root for tmpfs)
"""
import concurrent.futures, csv, io, os, re, shutil, sqlite3, struct, subprocess, sys, zipfile
from tmpfs_mounts import Mounts

mode, qelhost, work = sys.argv[1], sys.argv[2], sys.argv[3]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
TMP = os.path.join(work, "tmp")
os.makedirs(TMP)


def run(*args, env=None, cwd=None):
    environment = dict(os.environ, TMPDIR=TMP)
    environment.update(env or {})
    return subprocess.run([qelhost, *args], capture_output=True, text=True, env=environment, cwd=cwd)


def write(name, data):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    return path


def publish(name, *entries, env=None):
    return run("publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + work, "--option", "ARCHIVE_NAME=" + name,
               *entries, env=env)


def retrieve(name, into, env=None):
    return run("retrieve", "--from", "FROM_ARCHIVE", "--location", os.path.join(work, name + ".qpk"), "--into", into,
               env=env)


def data_sets(name):
    """The data sets an archive holds (member names without .qad), as they were named."""
    with zipfile.ZipFile(os.path.join(work, name + ".qpk")) as z:
        return sorted(n[:-4] for n in z.namelist() if n.endswith(".qad"))


def assert_no_work_folders():
    left = [n for n in os.listdir(TMP) if n.startswith("qelwork")]
    assert left == [], left


def exact():
    # Each value as written in the file and as csv/NAME.csv must give it back.
    values = [("1702641600123", "1702641600123"), ("1702641600999", "1702641600999"),
              ("4111111111111111", "4111111111111111"), ("0.3333333333333333", "0.3333333333333333"),
              ("1.0000000000000002", "1.0000000000000002"), ("-0", "-0"), ("-0.0", "-0"), ("1e300", "1e+300"),
              ("", "."), (".", "."), ("._", "._"), (".A", ".A")]
    src = write("values.csv", "id,value\r\n" + "".join("%d,%s\r\n" % (i, v) for i, (v, _) in enumerate(values)))
    r = publish("values", "--csv", src)
    assert r.returncode == 0, r.stderr
    out = os.path.join(work, "values-back")
    r = retrieve("values", out)
    assert r.returncode == 0, r.stderr
    with open(os.path.join(out, "csv", "values.csv"), newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["id", "value"], rows[0]
    got = [row[1] for row in rows[1:]]
    assert got == [want for _, want in values], got
    # Python reads every number back to the very double that was written.
    for (written, _), text in zip(values, got):
        if not text.startswith("."):
            assert struct.pack("<d", float(text)) == struct.pack("<d", float(written)), (written, text)
    assert_no_work_folders()
    recorded_counts()


def recorded_counts():
    # The archive's recorded observation count must be the image's: another one, or one that is
    # no whole number, fails that entry by its id.
    src = write("five.csv", "a\n1\n2\n3\n4\n5\n")
    assert publish("five", "--csv", src).returncode == 0
    with zipfile.ZipFile(os.path.join(work, "five.qpk")) as z:
        members = [(i, z.read(i.filename)) for i in z.infolist()]
    # An archive holds the entry with each count: each fails by its id, and the retrieve ends there.
    counts = ("4", "6", "abc", "-1")
    for k, count in enumerate(counts):
        with zipfile.ZipFile(os.path.join(work, "counts%d.qpk" % k), "w") as z:
            for info, body in members:
                if not info.filename.endswith(".qad"):
                    z.writestr(info, body)
                    continue
                copy = zipfile.ZipInfo("c%d.qad" % k, info.date_time)
                copy.compress_type, copy.comment = info.compress_type, info.comment.replace(
                    b"__nobs__=5", b"__nobs__=" + count.encode())
                z.writestr(copy, body)
        out = os.path.join(work, "counts-back")
        r = retrieve("counts%d" % k, out)
        assert r.returncode == 1, r.stderr
        failed = [line for line in r.stderr.splitlines() if line.startswith("qelhost retrieve: entry")]
        assert failed and ("(c%d.qad): A length or count in the stored image does not fit the member" % k) in failed[0], \
            r.stderr
        assert not os.path.exists(out), os.listdir(out)   # a failed retrieve leaves no --into


STORE = {"QEL_QUEUE_STORE": os.path.join(work, "store")}


def read_csv(path):
    with open(path, newline="", encoding="utf-8-sig") as f:
        return list(csv.reader(f))


def through(route, name, src, *more):
    """Publishes the CSV file to an archive or a queue and retrieves it: (publish, csv/NAME.csv
    rows, retrieve)."""
    out = os.path.join(work, "%s-%s" % (name, route))
    if route == "archive":
        pub = publish(name, "--csv", src, *more)
        got = retrieve(name, out) if pub.returncode == 0 else None
    else:
        # The longest CORRELATIONID the queue takes (256 bytes), one per case.
        correlation = (name + "-") * 256
        correlation = correlation[:256]
        queue = "mqseries://QM/CSV"
        pub = run("publish", "--to", "QUEUE", "--location", queue, "--option", "CORRELATIONID=" + correlation,
                  "--csv", src, *more, env=STORE)
        got = None
        if pub.returncode == 0:
            got = run("retrieve", "--from", "FROM_QUEUE", "--location", queue, "--option",
                      "CORRELATIONID=" + correlation, "--into", out, env=STORE)
    rows = None
    if got is not None and got.returncode == 0:
        rows = read_csv(os.path.join(out, "csv", name + ".csv"))
    return pub, rows, got


def cases():
    # name, CSV text, the rows csv/NAME.csv gives back (header first), what standard error says
    # (one warning or note a part), and flags after --csv.
    table = [
        ("mixed", 'a,b\r\n1,1\r\nn/a,2\r\n"1,000",3\r\n1e309,4\r\n',
         [["a", "b"], ["1", "1"], ["n/a", "2"], ["1,000", "3"], ["1e309", "4"]], []),
        ("overflow", "a\n1\n1e309\n-1e400\n",
         [["a"], ["1"], ["."], ["."]],
         ["column 1 (a): 2 values cannot be kept as they are given; the first, on line 3, is 1e309, stored as ."]),
        ("big", "id,n\n1,9007199254740993\n2,9007199254740992\n3,12345678901234567890\n",
         [["id", "n"], ["1", "9007199254740992"], ["2", "9007199254740992"], ["3", "12345678901234567168"]],
         ["column 2 (n): 2 values cannot be kept as they are given; the first, on line 2, is 9007199254740993, "
          "stored as 9007199254740992 (the nearest number a double holds)"]),
        ("zeros", "num,code\n007,007\n1.50,x12\n,\n",
         [["num", "code"], ["7", "007"], ["1.5", "x12"], [".", ""]],
         ["column 1 (num): 1 number lost its leading zeros; the first, on line 2, is 007, stored as 7"]),
        ("codes", "zip,n\n00501,01\n02134,2\n",
         [["zip", "n"], ["501", "1"], ["2134", "2"]],
         ["column 1 (zip): 2 numbers lost their leading zeros; the first, on line 2, is 00501, stored as 501. To "
          "keep such a column as text (codes, ZIP codes), give --text-columns zip after --csv",
          "column 2 (n): 1 number lost its leading zeros; the first, on line 2, is 01, stored as 1"]),
        ("codetext", "zip,n\n00501,1\n02134,2\n", [["zip", "n"], ["00501", "1"], ["02134", "2"]], [],
         ["--text-columns", "ZIP"]),
        ("grammar", "a\n5.\n1E5\n-.5\n+0.\n", [["a"], ["5"], ["1e+05"], ["-0.5"], ["0"]], []),
        # A one-column sheet saved with an empty cell: the empty line is that cell.
        ("empty", "s\nx\n\ny\n", [["s"], ["x"], [""], ["y"]], []),
        ("emptynum", "n\r\n1\r\n\r\n3\r\n\r\n", [["n"], ["1"], ["."], ["3"], ["."]], []),
        # Wider: empty and blank lines hold no row, and are counted.
        ("gaps", "a,b\n1,2\n\n \n3,4\n,\n", [["a", "b"], ["1", "2"], ["3", "4"], [".", "."]],
         ["2 empty lines were passed over, the first on line 3"]),
        ("text", 'who,says\r\n"Smith, J.","he said ""hi"""\r\nab  ,"two\r\nlines"\r\n',
         [["who", "says"], ["Smith, J.", 'he said "hi"'], ["ab", "two\r\nlines"]], []),
        ("late", "a,b\n" + "".join("%d,%d\n" % (i, i) for i in range(3000)) + "x,3000\n",
         [["a", "b"]] + [[str(i), str(i)] for i in range(3000)] + [["x", "3000"]], []),
        ("missing", "a,b\n.,1\n._,2\n.Z,3\n4,.\n",
         [["a", "b"], [".", "1"], ["._", "2"], [".Z", "3"], ["4", "."]], []),
        ("spreadsheet", "\ufeffName,Amount\r\nAnn,-0\r\nBob,0.1\r\n",
         [["Name", "Amount"], ["Ann", "-0"], ["Bob", "0.1"]], []),
        # A row of one empty value is a row, not a blank line to pass over.
        ("single", 'a\nx\n""\ny\n', [["a"], ["x"], [""], ["y"]], []),
    ]
    r = run("queue", "define", "QM/CSV", env=STORE)
    assert r.returncode == 0, r.stderr
    for name, text, want, says, *flags in table:
        src = write(name + ".csv", text)
        for route in ("archive", "queue"):
            pub, rows, got = through(route, name, src, *(flags[0] if flags else []))
            assert pub.returncode == 0, (name, route, pub.stderr)
            assert got is not None and got.returncode == 0, (name, route, got and got.stderr)
            assert rows == want, (name, route, rows[:5])
            warnings = [line for line in pub.stderr.splitlines() if "warning:" in line or "note:" in line]
            assert len(warnings) == len(says), (name, route, pub.stderr)
            for part, line in zip(says, warnings):
                assert part in line, (name, route, part, line)
    assert_no_work_folders()


def data_set_tables(path):
    """The variables and observations of a data set's file, as SQLite holds them."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        variables = db.execute("SELECT * FROM vars ORDER BY num").fetchall()
        rows = db.execute("SELECT * FROM obs ORDER BY rowid").fetchall()
    finally:
        db.close()
    return variables, rows


def roundtrip():
    text = ("id,amount,code,note,flag,blank\r\n"
            "1,0.1,007,\"a, b\",.A,\r\n"
            "2,-0,x1,\"say \"\"hi\"\"\",.,\r\n"
            "3,1e300,12,,1,\r\n"
            "4,,0,trailing   ,._,\r\n")
    src = write("rt.csv", text)
    assert publish("rt1", "--csv", src).returncode == 0
    first = os.path.join(work, "rt1-back")
    assert retrieve("rt1", first).returncode == 0
    # The retrieved CSV, published again as it is, gives the same data set and the same CSV.
    r = publish("rt2", "--csv", os.path.join(first, "csv", "rt.csv"))
    assert r.returncode == 0 and "warning" not in r.stderr, r.stderr
    second = os.path.join(work, "rt2-back")
    assert retrieve("rt2", second).returncode == 0
    with open(os.path.join(first, "csv", "rt.csv"), "rb") as a, open(os.path.join(second, "csv", "rt.csv"), "rb") as b:
        assert a.read() == b.read()
    one, two = (data_set_tables(os.path.join(d, "library", "rt.qds")) for d in (first, second))
    assert one == two, (one, two)
    variables = {v[1]: v for v in one[0]}
    # Names, types (1 numeric, 2 character) and lengths as the file gives them.
    assert [(v[1], v[3], v[4]) for v in one[0]] == [("id", 1, 8), ("amount", 1, 8), ("code", 2, 3), ("note", 2, 8),
                                                    ("flag", 1, 8), ("blank", 2, 1)], one[0]
    assert variables["code"][3] == 2
    rows = read_csv(os.path.join(first, "csv", "rt.csv"))
    assert rows[1:] == [["1", "0.1", "007", "a, b", ".A", ""], ["2", "-0", "x1", 'say "hi"', ".", ""],
                        ["3", "1e+300", "12", "", "1", ""], ["4", ".", "0", "trailing", "._", ""]], rows
    assert_no_work_folders()


def names():
    data = "a,b\n1,x\n"
    # In one package: the file that is named csv1 keeps it, the others are generated past it.
    files = ["sales-2024.csv", "my data.csv", "1abc.csv", "x" * 33 + ".csv"]
    r = publish("n", "--csv", write("csv1.csv", data), *sum((["--csv", write(f, data)] for f in files), []))
    assert r.returncode == 0, r.stderr
    notes = r.stderr.splitlines()
    for k, file in enumerate(files):
        said = "--csv %s: the file name is not a data set name" % os.path.join(work, file)
        line = next((n for n in notes if said in n), "")
        assert ("named csv%d (--dest-name NAME chooses one)" % (k + 2)) in line, r.stderr
    assert data_sets("n") == ["csv%d" % k for k in range(1, 6)], data_sets("n")
    # A file read from a pipe: its name is a number.
    r = subprocess.run(["bash", "-c", 'TMPDIR=%s "%s" publish --to ARCHIVE --option ARCHIVE_PATH=%s '
                        '--option ARCHIVE_NAME=piped --csv <(printf "a,b\\n1,2\\n")' % (TMP, qelhost, work)],
                       capture_output=True, text=True)
    assert r.returncode == 0 and "is not a data set name" in r.stderr, r.stderr
    # --dest-name names the data set; it must be a name itself.
    r = publish("dest", "--csv", write("sales-2024.csv", data), "--dest-name", "sales2024")
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert data_sets("dest") == ["sales2024"], data_sets("dest")
    r = publish("dest2", "--csv", write("sales-2024.csv", data), "--dest-name", "sales 2024")
    assert r.returncode == 2 and "--dest-name sales 2024 is not a data set name" in r.stderr, r.stderr
    # Two files of the very same stem: refused naming both, and --dest-name settles it.
    os.makedirs(os.path.join(work, "2023"), exist_ok=True)
    os.makedirs(os.path.join(work, "2024"), exist_ok=True)
    a, b = write("2023/sales.csv", data), write("2024/sales.csv", data)
    r = publish("twice", "--csv", a, "--csv", b)
    assert r.returncode == 2, r.stderr
    assert ("qelhost publish: --csv %s: its data set would be named sales as that of --csv %s; give one of them "
            "--dest-name NAME\nsee qelhost help publish\n" % (b, a)) == r.stderr, r.stderr
    r = publish("twice", "--csv", a, "--csv", b, "--dest-name", "sales2024")
    assert r.returncode == 0, r.stderr
    assert data_sets("twice") == ["sales", "sales2024"], data_sets("twice")
    # Stems that differ in case only: two data sets, the later one named anew (past a name another
    # file takes), said once; each comes back whole.
    c, d, e = write("2023/Sales.csv", "q\n1\n"), write("2024/SALES.csv", "q\n2\n"), write("SALES_2.csv", "q\n3\n")
    r = publish("case", "--csv", c, "--csv", d, "--csv", e)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ("qelhost publish: note: --csv %s: its data set name SALES differs from Sales (of --csv %s) in "
                        "case only, which data set names do not tell apart; its data set is named SALES_3 (--dest-name "
                        "NAME chooses one).\n" % (d, c)), r.stderr
    assert data_sets("case") == ["sales", "sales_2", "sales_3"], data_sets("case")
    # A generated name goes past every name taken, however many in a row; a name of 32
    # characters made its own is cut to keep its suffix within 32.
    r = publish("gen", *sum((["--csv", write(f, data)] for f in ("csv1.csv", "csv2.csv", "not-a-name.csv")), []))
    assert r.returncode == 0, r.stderr
    assert data_sets("gen") == ["csv1", "csv2", "csv3"], data_sets("gen")
    long_name = "L" * 32
    f, g = write("2023/%s.csv" % long_name, data), write("2024/%s.csv" % long_name.lower(), data)
    r = publish("long", "--csv", f, "--csv", g)
    assert r.returncode == 0, r.stderr
    assert "its data set is named %s_2 " % long_name.lower()[:30] in r.stderr, r.stderr
    assert data_sets("long") == sorted([long_name.lower(), long_name.lower()[:30] + "_2"]), data_sets("long")
    back = os.path.join(work, "case-back")
    assert retrieve("case", back).returncode == 0
    assert [read_csv(os.path.join(back, "csv", n + ".csv")) for n in ("sales", "sales_3", "sales_2")] == \
        [[["q"], [v]] for v in ("1", "2", "3")]
    assert_no_work_folders()


def messages():
    # The refusals change nothing, so they run side by side; each is checked once all are done.
    cases = []

    def refused(args, *parts, code=1):
        cases.append((args, parts, code))

    dup = write("dup.csv", "a,A\n1,2\n")
    refused(["--csv", dup], "--csv %s: Columns 1 and 2 of the names row (line 1) are both named A" % dup)
    wide = write("wide.csv", "a\nx\n" + "w" * 40000 + "\n")
    refused(["--csv", wide], "--csv %s: Line 3, column 1 of the CSV file holds a value of 40000 bytes; "
                             "a character value holds at most 32,767." % wide)
    folder = os.path.join(work, "afolder")
    os.makedirs(folder, exist_ok=True)
    refused(["--csv", folder], "--csv %s: this is a folder, not a file" % folder, code=2)
    link = os.path.join(work, "link")
    if not os.path.lexists(link):
        os.symlink(folder, link)
    refused(["--csv", link], "--csv %s: this is a folder, not a file" % link, code=2)
    for path in (folder, link):
        refused(["--file", path], "--file %s: this is a folder, not a file" % path, code=2)
    latin = write("latin.csv", b"name\nJos\xe9\n")
    refused(["--csv", latin], "Line 2 of the CSV file is not valid UTF-8 text", "--encoding")
    refused(["--csv", latin, "--encoding", "nonsense-enc"], "--encoding nonsense-enc: the encoding is not known", code=2)
    refused(["--file", latin, "--encoding", "latin1"], "--encoding applies to --csv", code=2)
    mac = write("mac.csv", "a,b\r1,2\r")
    refused(["--csv", mac], "--csv %s: Line 1 of the CSV file holds carriage returns that end lines alone" % mac)

    def attempt(k):
        args = cases[k][0]
        return run("publish", "--to", "ARCHIVE", "--option", "ARCHIVE_PATH=" + work, "--option",
                   "ARCHIVE_NAME=m%d" % k, *args)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(attempt, range(len(cases))))
    for k, ((args, parts, code), r) in enumerate(zip(cases, results)):
        assert r.returncode == code, (args, r.returncode, r.stderr)
        for p in parts:
            assert p in r.stderr, (args, p, r.stderr)
        assert not os.path.exists(os.path.join(work, "m%d.qpk" % k)), args
    assert_no_work_folders()

    # With its encoding named, the Latin-1 file comes back as UTF-8.
    r = publish("latin", "--csv", latin, "--encoding", "latin1")
    assert r.returncode == 0, r.stderr
    retrieve("latin", os.path.join(work, "latin-back"))
    with open(os.path.join(work, "latin-back", "csv", "latin.csv"), "rb") as f:
        assert f.read().endswith(b"Jos\xc3\xa9\r\n")
    bom = write("bom.csv", b"\xef\xbb\xbfname,n\r\nann,1\r\n")
    r = publish("bom", "--csv", bom)
    assert r.returncode == 0, r.stderr
    assert data_sets("bom") == ["bom"], data_sets("bom")


def python_rows(data, encoding):
    """The rows Python's csv module reads from the file's bytes; text values without their
    trailing blanks (a data set keeps none), header names without blanks around them."""
    rows = list(csv.reader(io.StringIO(data.decode(encoding), newline="")))
    return [[v.strip() for v in rows[0]]] + [[v.rstrip(" ") for v in row] for row in rows[1:]]


def shapes():
    windows = "who,says\r\nann,“smart” – €\r\n".encode("cp1252")
    r = run("queue", "define", "QM/CSV", env=STORE)
    assert r.returncode == 0, r.stderr
    # name, file bytes, its encoding for Python, flags after --csv, what standard error says.
    accepted = [
        ("cp1252", windows, "cp1252", ["--encoding", "windows-1252"], []),
        ("cp1252b", windows, "cp1252", ["--encoding", "cp1252"], []),
        # Latin-1 reads the same bytes as control characters: said, naming column and line.
        ("latin", windows, "latin-1", ["--encoding", "latin1"],
         ["column 2 (says): 1 value holds control characters U+0080 to U+009F, the first on line 2",
          "--encoding windows-1252"]),
        ("utf16", "name,n\r\nJos\u00e9,1\r\n".encode("utf-16"), "utf-16", ["--encoding", "utf-16"], []),
        # A quote after a blank is data, as Python reads it: four values, not three.
        ("blankquote", b'a,b,c,d\n1, "x, y",2\n', "utf-8", [], []),
        ("padquote", b'a,b\n  "x"  ,1\n', "utf-8", [], []),
        ("quoteinside", b'a,b\nab"c,1\n"q""r",2\n', "utf-8", [], []),
        # A quote that opens nothing never joins the next line to its row.
        ("strayquote", b'a,b\n1, "x\n2,y"\n', "utf-8", [], []),
        ("trimmednames", b" a , b \n1,2\n", "utf-8", [],
         ['2 names of the names row are given with blanks around them, which a name does not keep; the first, '
          'column 1, " a ", is named a']),
    ]
    for name, data, encoding, flags, says in accepted:
        src = write(name + ".csv", data)
        for route in ("archive", "queue"):
            pub, rows, got = through(route, name, src, *flags)
            assert pub.returncode == 0, (name, route, pub.stderr)
            assert got is not None and got.returncode == 0, (name, route, got and got.stderr)
            assert rows == python_rows(data, encoding), (name, route, rows, python_rows(data, encoding))
            told = [line for line in pub.stderr.splitlines() if "warning:" in line or "note:" in line]
            assert len(told) == (1 if says else 0), (name, route, pub.stderr)
            for part in says:
                assert part in told[0], (name, route, part, told)
    refused = [
        ("windows", windows, "Line 2 of the CSV file is not valid UTF-8 text; its bytes 0x80 to 0x9F are Windows' "
                             "quotes, dashes or euro sign: read it with --encoding windows-1252."),
        ("utf16bom", "a\r\n1\r\n".encode("utf-16"), "the file begins with a UTF-16 byte-order mark, so it is "
                                                     "UTF-16 text: read it with --encoding UTF-16."),
        ("latin1", b"name\nJos\xe9\n", "not valid UTF-8 text; name the file's encoding with --encoding (for example "
                                     "--encoding latin1)"),
        ("empty", b"", "The CSV file is empty; it begins with a row of column names, separated by ','."),
        ("bomonly", b"\xef\xbb\xbf", "The CSV file is empty (it holds a byte-order mark only)"),
        ("semicolons", b"a;b;c\n1;2;3\n", "The names row (line 1) holds no ',' but 2 ';' characters; only ',' "
                                          "separates values"),
        ("tabs", b"a\tb\n1\t2\n", "holds no ',' but 1 tab character; only ',' separates values"),
        ("sepline", b"sep=;\na;b\n1;2\n", 'Line 1 of the CSV file is "sep=;", the line by which Excel names the '
                                           "separator it used, not a names row; only ',' separates values"),
        ("accent", "pr\u00e9nom\nx\n".encode(), "is named pr\u00e9nom, which is not a valid variable name: ASCII "
                                              "letters (A to Z, a to z), digits and underscores"),
        ("textafter", b'a\n"x"y\n', "Line 2 of the CSV file has a quoted value that is not closed or is followed by "
                                     "other text."),
    ]
    for name, data, says in refused:
        src = write(name + ".csv", data)
        r = publish(name, "--csv", src)
        assert r.returncode == 1, (name, r.stderr)
        assert "--csv %s: %s" % (src, says) in r.stderr or says in r.stderr, (name, says, r.stderr)
        assert not os.path.exists(os.path.join(work, name + ".qpk")), name
    assert_no_work_folders()


def advice():
    """Each file is refused with advice; the advice is followed as a user would (the encoding it
    names, the separator changed to ',', the Excel line removed) and the file then reads, to the
    values Python's csv module reads."""
    rows = "id,name\r\n1,Ann\r\n2,Jos\u00e9\r\n"

    def resaved(separator):
        def change(data):
            text = data.decode()
            lines = text.splitlines(True)
            if lines[0].lower().startswith("sep="):
                lines = lines[1:]
            out = io.StringIO()
            csv.writer(out, lineterminator="\n").writerows(csv.reader(io.StringIO("".join(lines)), delimiter=separator))
            return out.getvalue().encode()
        return change

    # name, file bytes, flags given, what the refusal says, how the advice is followed.
    cases = [
        ("utf32", rows.encode("utf-32"), [], "so it is UTF-32 text: read it with --encoding UTF-32", None),
        ("utf32be", b"\x00\x00\xfe\xff" + rows.encode("utf-32-be"), [], "read it with --encoding UTF-32", None),
        ("utf16le", rows.encode("utf-16-le"), [], "UTF-16LE text without a byte-order mark: read it with --encoding "
                                                  "UTF-16LE", None),
        ("utf16be", rows.encode("utf-16-be"), [], "read it with --encoding UTF-16BE", None),
        ("utf32le", rows.encode("utf-32-le"), [], "read it with --encoding UTF-32LE", None),
        ("x81", b"id,name\n1,a\x81b\n2,\x93q\x94\n", [], "its byte 0x81 is no character of windows-1252 or UTF-8: "
                                                       "read it with --encoding latin1", None),
        ("x81given", b"id,name\n1,a\x81b\n", ["--encoding", "windows-1252"], "read it with --encoding latin1", None),
        # A UTF-8 quote (E2 80 9D) holds 0x9D, which windows-1252 lacks; the stray 0xE9 is the fault.
        ("x9d", "id,name\n1,\u201dx\n".encode() + b"2,Jos\xe9\n", [], "read it with --encoding latin1", None),
        ("quotedsemicolon", b'"id";"name"\r\n"1";"Ann"\r\n', [], "The names row (line 1) separates its names by ';'; "
                                                               "only ',' separates values", resaved(";")),
        ("quotedtabs", b'"id"\t"name"\n"1"\t"Ann"\n', [], "separates its names by tabs", resaved("\t")),
        ("sepcomma", b"sep=,\r\nid,name\r\n1,Ann\r\n", [], 'Line 1 of the CSV file is "sep=,", the line by which Excel '
                                                        "names the separator it used, not a names row; remove that line",
         resaved(",")),
        ("sepsemicolon", b"sep=;\nid;name\n1;Ann\n", [], "save the file with commas", resaved(";")),
    ]
    for name, data, flags, says, follow in cases:
        src = write(name + ".csv", data)
        r = publish(name, "--csv", src, *flags)
        assert r.returncode == 1, (name, r.returncode, r.stderr)
        assert says in r.stderr, (name, says, r.stderr)
        if follow:
            fixed, more = follow(data), []
        else:
            encoding = re.search(r"read it with --encoding ([\w-]+)", r.stderr).group(1)
            fixed, more = data, ["--encoding", encoding]
        src = write(name + "-followed.csv", fixed)
        r = publish(name, "--csv", src, *more)
        assert r.returncode == 0, (name, more, r.stderr)
        back = os.path.join(work, name + "-back")
        assert retrieve(name, back).returncode == 0, name
        python = python_rows(fixed, {"UTF-32": "utf-32", "UTF-32LE": "utf-32-le", "UTF-16LE": "utf-16-le",
                                     "UTF-16BE": "utf-16-be", "latin1": "latin-1"}.get(more[-1] if more else "", "utf-8"))
        got = [read_csv(os.path.join(back, "csv", f)) for f in os.listdir(os.path.join(back, "csv"))][0]
        assert got == python, (name, got, python)

    # The notes at their edges: U+009F read through latin1 is noted, with advice that reads it;
    # two kinds of note on one column stay two.
    nine_f = write("ninef.csv", b"id,name\n1,a\x9fb\n")
    r = publish("ninef", "--csv", nine_f, "--encoding", "latin1")
    assert r.returncode == 0 and "control characters U+0080 to U+009F, the first on line 2" in r.stderr, r.stderr
    assert "read it with --encoding windows-1252" in r.stderr, r.stderr
    r = publish("ninef", "--csv", nine_f, "--encoding", "windows-1252")
    assert r.returncode == 0 and "note:" not in r.stderr, r.stderr
    lacking = write("lacking.csv", b"id,name\n1,a\x81b\n2,\x93q\x94\n")
    r = publish("lacking", "--csv", lacking, "--encoding", "latin1")
    assert r.returncode == 0 and "2 values hold control characters" in r.stderr, r.stderr
    assert "windows-1252 has" in r.stderr and "read it with --encoding windows-1252" not in r.stderr, r.stderr
    both = write("both.csv", b"n\n007\n12345678901234567890123\n")
    r = publish("both", "--csv", both)
    assert r.returncode == 0, r.stderr
    assert "column 1 (n): 1 number lost its leading zeros" in r.stderr, r.stderr
    assert "column 1 (n): 1 value cannot be kept as it is given" in r.stderr, r.stderr
    assert_no_work_folders()


mounts_made = Mounts(work)
mounted = mounts_made.mount


def mounts():
    try:
        tiny = mounted("256k")
        if tiny is None:
            print("skipped: no tmpfs mount (needs root)")
            return
        # A full TMPDIR while a CSV file is loaded: the message blames TMPDIR, not the file, and
        # names the cause, whether the rows or the data set's first pages found no room.
        big = write("big.csv", "id,text\n" + "".join("%d,%s\n" % (i, "t" * 200) for i in range(4000)))
        for folder in (tiny, mounted("12k")):
            r = publish("big", "--csv", big, env={"TMPDIR": folder})
            assert r.returncode == 1, r.stderr
            assert "--csv %s: The data set big could not be written in %s" % (big, folder) in r.stderr, r.stderr
            assert "No space left on device" in r.stderr and "(the work folder is in TMPDIR)" in r.stderr, r.stderr
            assert os.listdir(folder) == [], os.listdir(folder)
        # A full --into: said once, naming the file that did not fit.
        r = publish("many", *sum((["--text-file", write("f%d.txt" % i, "x" * 100000)] for i in range(6)), []),
                    "--csv", write("later.csv", "a\n1\n"))
        assert r.returncode == 0, r.stderr
        small = mounted("256k")
        r = retrieve("many", os.path.join(small, "out"))
        assert r.returncode == 1, r.stderr
        # The entry that found no room is named with its file; the later ones are not tried.
        full = [line for line in r.stderr.splitlines() if line.startswith("qelhost retrieve: entry")]
        assert len(full) == 2, r.stderr
        first = full[0]
        assert "No space left on device" in first and small in first, r.stderr
        named = [f for f in ("f%d.txt" % i for i in range(6)) if f in r.stderr]
        assert len(named) == 1 and named[0] in first, r.stderr
        assert "and the entries after it were not retrieved: the file system of --into is full" in full[1], r.stderr
        assert "later" not in r.stderr, r.stderr
        assert os.listdir(small) == [], os.listdir(small)
    finally:
        mounts_made.unmount_all()


{"shapes": shapes, "advice": advice, "exact": exact, "cases": cases, "roundtrip": roundtrip, "names": names, "messages": messages, "mounts": mounts}[mode]()
print("ok")
