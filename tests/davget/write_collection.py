#!/usr/bin/python3
"""Writes a package collection with plain HTTP (MKCOL, PUT, PROPPATCH), from the description of
the stored form alone: the package properties on the collection, one member resource per entry
with its properties, all in the package namespace. A reader that shares a misreading with the
publishing transport is caught by this writer.

usage: write_collection.py BASE_URL SOURCE_DIR
Writes BASE_URL as a package with: a text file and a binary file for each file of SOURCE_DIR
(names kept as they are, escaped on the wire), a reference and a loose HTML set (set 1: a body
and a frame) and an HTML set in a sub-collection (a body, a frameset and a member with only an
encoding)."""
import http.client
import os
import sys
import urllib.parse
from xml.sax.saxutils import escape

NS = "http://qel.example.org/ns/package/1"


def request(method, url, body=None, headers=None):
    u = urllib.parse.urlsplit(url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    c.request(method, u.path, body=body, headers=headers or {})
    r = c.getresponse()
    r.read()
    c.close()
    if r.status >= 300:
        raise SystemExit(f"{method} {url}: {r.status}")


def proppatch(url, props):
    sets = "".join(f"<D:set><D:prop><q:{name}>{escape(value)}</q:{name}></D:prop></D:set>"
                   for name, value in props)
    body = f'<?xml version="1.0" encoding="utf-8"?><D:propertyupdate xmlns:D="DAV:" xmlns:q="{NS}">{sets}</D:propertyupdate>'
    request("PROPPATCH", url, body.encode(), {"Content-Type": "text/xml; charset=utf-8"})


def member(base, name, body, props):
    url = base + urllib.parse.quote(name, safe="")
    request("PUT", url, body)
    proppatch(url, props)


def main():
    base, source = sys.argv[1], sys.argv[2]
    if not base.endswith("/"):
        base += "/"
    request("MKCOL", base)
    proppatch(base, [("description", '"written by hand"'), ("abstract", "'plain words'"), ("version", "2"),
                     ("creationDatetimeNumeric", "2000000000")])
    position = 0
    for name in sorted(os.listdir(source)):
        data = open(os.path.join(source, name), "rb").read()
        if name.endswith(".txt"):
            # A text file goes record by record, each record followed by one line feed.
            lines = data.decode("utf-8").splitlines()
            body = "".join(line + "\n" for line in lines).encode("utf-8")
            member(base, name, body, [("type", "txtfile"), ("position", str(position)), ("version", "1"),
                                      ("mimeType", "'text/plain'"),
                                      ("maximumLength", str(max([len(l.encode()) for l in lines] + [1])))])
        else:
            member(base, name, data, [("type", "binfile"), ("position", str(position)), ("version", "1"),
                                      ("mimeType", '"application/octet-stream"')])
        position += 1
    member(base, "qel001.ref", b"https://example.org/hand\n",
           [("type", "referen"), ("referenceType", "URL"), ("position", str(position)), ("version", "1")])
    position += 1
    member(base, "page.html", b"<p>body</p>", [("htmllooseset", "1"), ("body", "1"), ("position", str(position)),
                                                ("type", "html"), ("encoding", "utf-8"), ("version", "1")])
    member(base, "frame.html", b"<frameset/>", [("htmllooseset", "1"), ("frame", "1"), ("position", str(position + 1)),
                                                 ("type", "html"), ("version", "1")])
    sub = base + "named%20set/"
    request("MKCOL", sub)
    proppatch(sub, [("htmlset", "1"), ("position", str(position + 2)), ("version", "1"),
                    ("description", "'a named set'")])
    member(sub, "b1.html", b"<p>named body</p>", [("body", "1"), ("encoding", "utf-8"), ("encodingOffset", "0")])
    member(sub, "fs.html", b"<frameset>named</frameset>", [("frameset", "1")])
    member(sub, "only-encoding.html", b"ignored", [("encoding", "latin1")])


if __name__ == "__main__":
    main()
