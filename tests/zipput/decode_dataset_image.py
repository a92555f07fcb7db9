#!/usr/bin/python3
"""Independent decoder of the binary data set image (".qad" members).

Written from the format description: big-endian integers, IEEE big-endian doubles, UTF-8
texts; a counted text is int32 (n + 1), n bytes and a NUL; a plain counted text is int32 n and
n bytes. Head, then sections 2 (variables), 6 (attributes), 3 (observations), 4 (indexes),
5 (constraints), each opened by an int32 tag.
"""
import json
import struct
import sys


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ValueError("image ends early at %d (wanted %d)" % (self.pos, n))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def i32(self):
        return struct.unpack(">i", self.take(4))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def i16(self):
        return struct.unpack(">h", self.take(2))[0]

    def i64(self):
        return struct.unpack(">q", self.take(8))[0]

    def byte(self):
        return self.take(1)[0]

    def double(self):
        raw = self.take(8)
        return raw

    def counted(self):
        n = self.i32()
        if n < 1:
            raise ValueError("counted text with length word %d" % n)
        b = self.take(n)
        if b[-1] != 0:
            raise ValueError("counted text without its NUL")
        return b[:-1].decode("utf-8")

    def plain(self):
        return self.take(self.i32()).decode("utf-8")

    def text8(self):
        return self.take(8).rstrip(b"\0").decode("utf-8")


def number(raw):
    """A numeric value: a float, or {"missing": code} for the special missing values."""
    bits = struct.unpack(">Q", raw)[0]
    if (bits >> 48) == 0xFFFF:
        code = (~(bits >> 40)) & 0xFF
        if code == 0x2E:
            return {"missing": "."}
        if code in (0x2D, 0x5F):
            return {"missing": "_"}
        return {"missing": chr(code)}
    return struct.unpack(">d", raw)[0]


def decode(data, version, nobs):
    r = Reader(data)
    out = {}
    if r.i32() != 4:
        raise ValueError("not a data set image")
    if r.i32() != 1:
        raise ValueError("unknown image format")
    head_length = r.i32()
    out["library"] = r.text8()
    out["member"] = r.counted()
    out["typeText"] = r.text8()
    out["label"] = r.counted()
    out["observationCount"] = r.i64() if version >= 34 else r.i32()
    variable_count = r.i32()
    out["observationLength"] = r.i32()
    out["sizeBound"] = r.i32()
    out["headerText"] = r.counted()
    out["compression"] = r.counted()
    out["form"] = chr(r.byte())
    out["word"] = r.i32()
    out["pairs"] = [(r.i32(), r.take(4).hex()) for _ in range(3)]
    sort_keys = r.i32()
    out["sortKeyCount"] = sort_keys
    out["sortText"] = r.counted()
    out["sortWord"] = r.i16()
    index_count = r.i32()
    constraint_flag = r.i32()
    attribute_total = 0
    if version >= 34:
        attribute_total = r.i32()
        out["attributeSize"] = r.i64()
    if r.pos != head_length:
        raise ValueError("head length %d but head ends at %d" % (head_length, r.pos))

    if r.i32() != 2:
        raise ValueError("section 2 expected")
    length = r.i32()
    start = r.pos
    variables = []
    for _ in range(variable_count):
        v = {"name": r.counted(), "format": r.counted(), "informat": r.counted(), "label": r.counted()}
        v["type"] = r.byte()
        v["length"] = r.i32()
        v["formatWidth"], v["formatDecimals"], v["informatWidth"], v["informatDecimals"] = (
            r.i16(), r.i16(), r.i16(), r.i16())
        v["sortPosition"] = r.byte()
        v["flags"] = r.i32() if version >= 33 else 0
        variables.append(v)
    if r.pos - start != length:
        raise ValueError("section 2 length %d, descriptors take %d" % (length, r.pos - start))
    out["variables"] = variables

    tag = r.i32()
    attributes = []
    if tag == 6:
        length = r.i32()
        start = r.pos
        count = r.i64()
        for _ in range(count):
            item = {"name": r.plain(), "owner": r.plain()}
            flags = r.u32()
            item["flags"] = flags
            if flags & 0x2000000:
                if r.i32() != 8:
                    raise ValueError("numeric attribute without 8 bytes")
                item["value"] = number(r.double())
            else:
                item["value"] = r.plain()
            attributes.append(item)
        if r.pos - start != length:
            raise ValueError("section 6 length %d, items take %d" % (length, r.pos - start))
        tag = r.i32()
    elif attribute_total:
        raise ValueError("attribute total set but no section 6")
    out["attributes"] = attributes

    if tag != 3:
        raise ValueError("section 3 expected, found %d" % tag)
    rows = []
    for _ in range(nobs):
        row = []
        for v in variables:
            if v["length"] == 0:
                continue
            if v["type"] == 1:
                row.append(number(r.double()))
            else:
                raw = r.take(r.i32())
                row.append(raw.decode("utf-8") if not v["flags"] & 0x800 else raw.decode("latin-1"))
        rows.append(row)
    out["rows"] = rows

    indexes = []
    if index_count:
        if r.i32() != 4:
            raise ValueError("section 4 expected")
        for _ in range(r.i32()):
            ix = {"word": r.i16(), "name": r.plain(), "flags": r.i16()}
            k = r.i32()
            lengths = [r.i16() for _ in range(k)]
            total = r.i32()
            if total != sum(lengths):
                raise ValueError("index name lengths do not add up")
            names = r.take(total).decode("utf-8")
            ix["variables"] = []
            at = 0
            for n in lengths:
                ix["variables"].append(names[at:at + n])
                at += n
            indexes.append(ix)
    out["indexes"] = indexes

    constraints = []
    if constraint_flag:
        if r.i32() != 5:
            raise ValueError("section 5 expected")
        for _ in range(r.i32()):
            c = {"kind": r.i32(), "name": r.counted(), "rule1": r.i32(), "rule2": r.i32(),
                 "refName": r.counted(), "refLibrary": r.take(8).rstrip(b"\0 ").decode("utf-8"),
                 "refMember": r.counted(), "refFlags": r.i32()}
            k = r.i32()
            lengths = [r.i16() for _ in range(k)]
            total = r.i32()
            if total != sum(lengths):
                raise ValueError("constraint name lengths do not add up")
            names = r.take(total)
            c["variables"] = [n.decode("utf-8") for n in names.split(b"\0")[:-1]] if k else []
            c["expression"] = r.counted()
            c["message"] = r.counted()
            constraints.append(c)
    out["constraints"] = constraints
    if r.pos != len(data):
        raise ValueError("%d bytes after the last section" % (len(data) - r.pos))
    return out


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        blob = f.read()
    print(json.dumps(decode(blob, int(sys.argv[2]), int(sys.argv[3])), indent=1))
