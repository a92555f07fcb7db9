#!/usr/bin/python3
"""Builds a package archive with Python's zipfile from a JSON description, so the reader is
tested against archives our writer did not make.

{"metadata": {"version": 2, "creation": 1.5, "expiration": 0, "abstract": "...",
              "comment": "__type__=meta __desc__='d'", "byref": {"kind": 1, "location": "..."},
              "trailer": 0, "raw_hex": "..."} or null,
 "members": [{"name": "a.txt", "comment": "...", "text": "...", "hex": "...", "file": "path",
              "stored": true, "raw_name_hex": "..."}]}
raw_name_hex: bytes written in place of the (ASCII, same length) name, which zipfile would not
store as they are (not valid UTF-8).
"""
import json
import struct
import sys
import zipfile


def metadata_bytes(m):
    if "raw_hex" in m:
        return bytes.fromhex(m["raw_hex"])
    abstract = m.get("abstract", "").encode("utf-8")
    out = struct.pack(">i", m.get("version", 2))
    out += struct.pack(">d", m.get("creation", 0.0)) + struct.pack(">d", m.get("expiration", 0.0))
    out += struct.pack(">i", len(abstract)) + abstract
    byref = m.get("byref")
    if byref:
        loc = byref["location"].encode("utf-8")
        out += bytes([byref["kind"]]) + struct.pack(">i", len(loc)) + loc + struct.pack(">i", 0)
    else:
        out += bytes([m.get("trailer", 0)])
    return out


def main():
    out, spec_path = sys.argv[1], sys.argv[2]
    with open(spec_path) as f:
        spec = json.load(f)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        m = spec.get("metadata")
        if m is not None:
            info = zipfile.ZipInfo("PackageMetaData")
            info.comment = m.get("comment", "__type__=meta").encode("utf-8")
            z.writestr(info, metadata_bytes(m))
        for mem in spec.get("members", []):
            info = zipfile.ZipInfo(mem["name"])
            info.compress_type = zipfile.ZIP_STORED if mem.get("stored") else zipfile.ZIP_DEFLATED
            info.comment = mem.get("comment", "").encode("utf-8")
            if "hex" in mem:
                data = bytes.fromhex(mem["hex"])
            elif "file" in mem:
                with open(mem["file"], "rb") as f:
                    data = f.read()
            else:
                data = mem.get("text", "").encode("utf-8")
            z.writestr(info, data)
    raw = [(m["name"].encode("ascii"), bytes.fromhex(m["raw_name_hex"]))
           for m in spec.get("members", []) if "raw_name_hex" in m]
    if raw:
        with open(out, "rb") as f:
            data = f.read()
        for name, replacement in raw:
            assert len(name) == len(replacement)
            data = data.replace(name, replacement)
        with open(out, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
