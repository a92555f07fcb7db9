#!/usr/bin/python3
"""Reads a published WebDAV collection back with Python's own HTTP and XML: prints one JSON object
{path: {"props": {local: value}, "body": bytes as latin-1 or null}} for the collection tree, every
property matched by namespace URI. With an archive, also checks that every resource named in the
pairs equals the archive member of that name byte for byte."""
import json, sys, urllib.request, urllib.parse, xml.etree.ElementTree as ET, zipfile

NS = "http://qel.example.org/ns/package/1"
BODY = b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'

def propfind(url, depth):
    req = urllib.request.Request(url, data=BODY, method="PROPFIND",
                                 headers={"Depth": str(depth), "Content-Type": "application/xml"})
    with urllib.request.urlopen(req) as r:
        return ET.fromstring(r.read())

def walk(url, out):
    root = propfind(url, 1)
    base = urllib.parse.urlsplit(url)
    for resp in root.findall("{DAV:}response"):
        href = resp.find("{DAV:}href").text
        path = urllib.parse.unquote(urllib.parse.urlsplit(href).path)
        props, collection = {}, False
        for ps in resp.findall("{DAV:}propstat"):
            if " 200 " not in (ps.find("{DAV:}status").text or "") + " ":
                continue
            for p in ps.find("{DAV:}prop"):
                if p.tag.startswith("{" + NS + "}"):
                    props[p.tag[len(NS) + 2:]] = p.text or ""
                elif p.tag == "{DAV:}resourcetype" and p.find("{DAV:}collection") is not None:
                    collection = True
                elif not p.tag.startswith("{DAV:}") and not p.tag.startswith("{http://apache.org"):
                    props[p.tag] = p.text or ""
        key = path.rstrip("/")
        if key in out:
            continue
        entry = {"props": props, "collection": collection}
        if collection:
            out[key] = entry
            if key != urllib.parse.unquote(base.path).rstrip("/"):
                walk(urllib.parse.urlunsplit((base.scheme, base.netloc, urllib.parse.quote(path, safe="/"), "", "")), out)
        else:
            with urllib.request.urlopen(urllib.parse.urlunsplit((base.scheme, base.netloc, urllib.parse.quote(path, safe="/"), "", ""))) as r:
                entry["body"] = r.read().decode("latin-1")
            out[key] = entry

def main():
    url = sys.argv[1]
    out = {}
    walk(url, out)
    if len(sys.argv) > 3:
        z = zipfile.ZipFile(sys.argv[2])
        for pair in json.loads(sys.argv[3]):
            path, member = pair
            got = out.get(path, {}).get("body")
            want = z.read(member).decode("latin-1")
            if got != want:
                print("MISMATCH %s vs %s: %d/%s bytes" % (path, member, len(want), None if got is None else len(got)))
                return
    print(json.dumps(out, sort_keys=True))

main()
