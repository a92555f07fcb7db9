#!/usr/bin/python3
"""Lists a zip archive as Python's zipfile reads it, one member per line:
name-hex, utf8-flag, comment-hex, extra-text-hex (or -), size, crc32 of the data read back.
The last line is "testzip <first bad member or None>"."""
import struct
import sys
import zipfile
import zlib

EXTRA_TEXT_ID = 0x5145


def extra_text(extra):
    pos = 0
    while pos + 4 <= len(extra):
        fid, size = struct.unpack_from("<HH", extra, pos)
        if fid == EXTRA_TEXT_ID:
            return extra[pos + 4:pos + 4 + size].hex()
        pos += 4 + size
    return "-"


def main(path):
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            utf8 = 1 if info.flag_bits & 0x800 else 0
            raw = info.orig_filename.encode("utf-8" if utf8 else "cp437")
            data = z.read(info)
            print(raw.hex(), utf8, info.comment.hex() or "-", extra_text(info.extra), len(data),
                  "%08x" % (zlib.crc32(data) & 0xffffffff))
        print("testzip", z.testzip())


if __name__ == "__main__":
    main(sys.argv[1])
