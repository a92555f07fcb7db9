#!/usr/bin/python3
"""Checks a package archive with independent tools: unzip -t, zipinfo -v and Python's zipfile.

usage: check_archive.py ARCHIVE EXPECTED.json
EXPECTED: {"names": [...in order...], "comments": {name: exact comment},
           "commentPrefixes": {name: prefix}, "datasets": {name: expected subset},
           "nested": {name: EXPECTED of the inner archive}, "texts": {name: exact bytes as text},
           "metadata": {"abstract": ..., "byReference": bool}}
Prints "OK" or the problems found, one per line; exit status 1 on any problem.
"""
import io
import json
import re
import struct
import subprocess
import sys
import zipfile

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import decode_dataset_image  # noqa: E402

problems = []


def prop(comment, key):
    m = re.search(r"__%s__=(\S+)" % key, comment, re.IGNORECASE)
    return m.group(1) if m else None


def check_metadata(data, expected, where):
    version, = struct.unpack(">i", data[:4])
    if version != 2:
        problems.append("%s: metadata format version %d" % (where, version))
    abstract_length, = struct.unpack(">i", data[20:24])
    abstract = data[24:24 + abstract_length].decode("utf-8")
    if "abstract" in expected and abstract != expected["abstract"]:
        problems.append("%s: abstract %r" % (where, abstract))
    flag = data[24 + abstract_length]
    if expected.get("byReference"):
        if flag == 0:
            problems.append("%s: by-reference package data with flag 0" % where)
    elif flag != 0 or len(data) != 25 + abstract_length:
        problems.append("%s: by-value package data of %d bytes, flag %d" % (where, len(data), flag))


def compare(expected, actual, where):
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            problems.append("%s: expected %r, found %r" % (where, expected, actual))
            return
        for k, v in expected.items():
            compare(v, actual.get(k), "%s.%s" % (where, k))
    elif isinstance(expected, list):
        if not isinstance(actual, list) or len(actual) != len(expected):
            problems.append("%s: expected %d items, found %r" % (where, len(expected), actual))
            return
        for i, (e, a) in enumerate(zip(expected, actual)):
            compare(e, a, "%s[%d]" % (where, i))
    elif isinstance(expected, float) and isinstance(actual, float):
        if expected != actual:
            problems.append("%s: expected %r, found %r" % (where, expected, actual))
    elif expected != actual:
        problems.append("%s: expected %r, found %r" % (where, expected, actual))


def member_image(data):
    """Library member image: wire type, name, 102-byte attribute block, then chunks."""
    wire, n = struct.unpack(">ii", data[:8])
    name = data[8:8 + n].decode("utf-8")
    block = data[8 + n:8 + n + 102]
    if len(block) != 102:
        raise ValueError("attribute block cut short")
    attribute, flag = struct.unpack(">ih", block[:6])
    engine = block[30:38].rstrip(b"\0").decode("utf-8")
    chunks = []
    at = 8 + n + 102
    while at < len(data):
        k, = struct.unpack(">i", data[at:at + 4])
        if not 1 <= k <= 1024 or at + 4 + k > len(data):
            raise ValueError("chunk length %d at %d" % (k, at))
        chunks.append(k)
        at += 4 + k
    return {"wire": wire, "name": name, "attribute": attribute, "headerFlag": flag, "engine": engine,
            "chunks": chunks}


def check_zip(zf, expected, where):
    bad = zf.testzip()
    if bad:
        problems.append("%s: member %s fails its CRC" % (where, bad))
    infos = zf.infolist()
    names = [i.filename for i in infos]
    if "names" in expected and names != expected["names"]:
        problems.append("%s: members %r, expected %r" % (where, names, expected["names"]))
    if not names or names[-1] != "PackageMetaData":
        problems.append("%s: PackageMetaData is not the last member: %r" % (where, names))
    comments = {i.filename: i.comment.decode("utf-8") for i in infos}
    for i in infos:
        if i.flag_bits & 0x800 == 0 and any(ord(c) > 127 for c in i.filename + comments[i.filename]):
            problems.append("%s: %s has non-ASCII text without the UTF-8 flag" % (where, i.filename))
    for name, comment in expected.get("comments", {}).items():
        if comments.get(name) != comment:
            problems.append("%s: comment of %s is %r, expected %r" % (where, name, comments.get(name), comment))
    for name, prefix in expected.get("commentPrefixes", {}).items():
        if not comments.get(name, "").startswith(prefix):
            problems.append("%s: comment of %s is %r, expected to start %r" % (where, name, comments.get(name), prefix))
    for name, text in expected.get("texts", {}).items():
        actual = zf.read(name).decode("utf-8")
        if actual != text:
            problems.append("%s: data of %s is %r, expected %r" % (where, name, actual, text))
    if "PackageMetaData" in names:
        check_metadata(zf.read("PackageMetaData"), expected.get("metadata", {}), where + "/PackageMetaData")
    for name, subset in expected.get("datasets", {}).items():
        comment = comments.get(name, "")
        version = int(prop(comment, "version") or 0)
        nobs = prop(comment, "nobs")
        if nobs is None:
            problems.append("%s: %s has no __nobs__ in %r" % (where, name, comment))
            continue
        try:
            decoded = decode_dataset_image.decode(zf.read(name), version, int(nobs))
        except ValueError as e:
            problems.append("%s: %s does not decode: %s" % (where, name, e))
            continue
        compare(subset, decoded, "%s/%s" % (where, name))
    for name, subset in expected.get("memberImages", {}).items():
        try:
            compare(subset, member_image(zf.read(name)), "%s/%s" % (where, name))
        except ValueError as e:
            problems.append("%s: %s does not decode: %s" % (where, name, e))
    for name, records in expected.get("catalogRecords", {}).items():
        data = zf.read(name)
        if data[:4] != struct.pack(">i", 12) or (len(data) - 4) % 80 != 0 or (len(data) - 4) // 80 < records:
            problems.append("%s: catalog image %s of %d bytes" % (where, name, len(data)))
    for name, inner in expected.get("nested", {}).items():
        try:
            with zipfile.ZipFile(io.BytesIO(zf.read(name))) as nested:
                check_zip(nested, inner, "%s/%s" % (where, name))
        except zipfile.BadZipFile as e:
            problems.append("%s: nested %s is not a zip: %s" % (where, name, e))


def main():
    archive, expected_path = sys.argv[1], sys.argv[2]
    with open(expected_path) as f:
        expected = json.load(f)
    for cmd in (["unzip", "-t", "-qq", archive], ["zipinfo", "-v", archive]):
        r = subprocess.run(cmd, capture_output=True)
        if r.returncode != 0:
            problems.append("%s: exit %d: %s" % (" ".join(cmd[:2]), r.returncode, r.stdout[-300:] + r.stderr[-300:]))
    with zipfile.ZipFile(archive) as zf:
        check_zip(zf, expected, archive.rsplit("/", 1)[-1])
    if problems:
        print("\n".join(problems))
        sys.exit(1)
    print("OK")


if __name__ == "__main__":
    main()
