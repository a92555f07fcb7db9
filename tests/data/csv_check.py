#!/usr/bin/python3
"""Independent reader and writer of CSV text for the data tests.

read PATH SEP ENCODING   prints the rows as JSON (one list per row)
write PATH SEP [noend]   writes the JSON rows given on standard input as CSV (UTF-8);
                         with noend the text has no final line end
"""
import csv, io, json, sys

mode, path, sep = sys.argv[1], sys.argv[2], sys.argv[3]
if mode == "read":
    enc = sys.argv[4]
    with open(path, newline="", encoding=enc) as f:
        data = f.read()
    # Every row must end with CR LF and nothing else.
    assert data == "" or data.endswith("\r\n"), "text does not end with CR LF"
    rows = list(csv.reader(io.StringIO(data, newline=""), delimiter=sep))
    sys.stdout.buffer.write(json.dumps(rows, ensure_ascii=False).encode("utf-8"))
else:
    rows = json.load(sys.stdin)
    buf = io.StringIO(newline="")
    csv.writer(buf, delimiter=sep).writerows(rows)
    text = buf.getvalue()
    if len(sys.argv) > 4 and sys.argv[4] == "noend":
        text = text[:-2]
    with open(path, "w", newline="", encoding="utf-8") as f:
        f.write(text)
