#!/usr/bin/python3
"""A hostile HTTP/WebDAV peer for the bounds of the HTTP layer: what a server that sends too
much, too slowly, or text of its own choosing does to a client. The first path segment picks the
behaviour (any method unless said):

  /endless/...      500 whose body never ends (chunked)
  /drip/...         GET: 200 with Content-Length 4096, one byte every DRIP seconds
  /slow/...         GET: 200 with SLOW_BYTES bytes at about RATE bytes a second (slow but moving);
                    PUT: the body read at about RATE bytes a second, then 201
  /page/...         every request: 200 with a small HTML page
  /reason/...       every request: 500 with a reason phrase of escape sequences and a CR
  /endless207/...   PROPFIND: 207 whose multistatus never ends
  /cut/...          PROPFIND: 207, other methods 200, with Content-Length 5000 and 1000 bytes sent
  /huge/N/...       PROPFIND Depth 0: a package collection; Depth 1: N untyped members, made as sent
  /pp200/MODE/...   a WebDAV store in memory whose PROPPATCH answers 200 without a body; MODE
                    "lost": PROPFIND finds none of the properties, "kept": it finds them; with
                    HOSTILE_LOGIN=user:password it asks for that Basic login; MOVE moves what is
                    under a path, LOCK is granted and not enforced
  /downgrade/...    the /pp200/kept store (any method, POST answers a SOAP envelope) behind a
                    Digest login (HOSTILE_LOGIN, realm "qel") for its first HOSTILE_DIGEST_FOR
                    requests (default 3), then offering only Basic
  /body/MODE/...    a package of HOSTILE_FILES members (default 5) whose listing gives each
                    LISTED bytes (50); GET of a member answers, by MODE: "close" 25 bytes without a
                    Content-Length, then closes; "overflow" a Content-Length of 2**64 and 25 bytes;
                    "gzip" the 50 bytes gzip-coded (never asked for); "whole" the 50 bytes without
                    a Content-Length; "more" a Content-Length of 60 and 60 bytes; "exact" 50 bytes;
                    "five" 5 bytes with their Content-Length; "label" the 50 bytes as stored, labelled
                    Content-Encoding: x-gzip as Apache labels a stored .gz (so are its PROPFIND
                    and PUT answers); "labelcut" that label and a Content-Length of 50, 25 bytes,
                    then closes
  /xml/SHAPE/DEPTH/... PROPFIND (at Depth DEPTH; the other depth answers a plain package) and
                    POST answer a reply of SHAPE streamed until the client stops reading: "deep"
                    nested elements, "attrs" attributes on one element, "name" one long name,
                    "value" one long attribute value, "comment" one long comment, "cdata" a long
                    CDATA text (well-formed; 64 MiB), "doctype" a DOCTYPE (small), "endless"
                    well-formed responses without end
  /listing/MODE/... PROPFIND: a package listing of three members; MODE "gzip" gzip-coded with
                    Content-Encoding: gzip (never asked for), "cut" without a Content-Length or
                    chunks, ended by the connection's close after two whole responses
  /bighead/MODE     any request: 200 with MODE "line" one 10 MB header line, "many" 10,000
                    header lines of 1 KB
  /redirect/...     302 to a URL with a login in it
  /digestalg/...    401 asking for Digest with an algorithm no client knows
  anything else     404

HOSTILE_HOST binds another loopback address than 127.0.0.1.
Every request is logged as "METHOD PATH AUTH" (AUTH the Authorization header's scheme or "-").
Usage: hostile_http.py PORTFILE LOG"""
import gzip
import hashlib
import http.server
import os
import socketserver
import sys
import threading
import time
import urllib.parse

DRIP = float(os.environ.get("HOSTILE_DRIP", "4"))
RATE = int(os.environ.get("HOSTILE_RATE", "2000"))
SLOW_BYTES = int(os.environ.get("HOSTILE_SLOW_BYTES", "16000"))
NS = "http://qel.example.org/ns/package/1"
# HOSTILE_LOGIN=user:password: the /pp200 store asks for that Basic login.
LOGIN = __import__("base64").b64encode(os.environ["HOSTILE_LOGIN"].encode()).decode() if os.environ.get("HOSTILE_LOGIN") else ""
REASON = "\x1b[2J\x1b[HAll is well\rhidden"
DIGEST_FOR = int(os.environ.get("HOSTILE_DIGEST_FOR", "3"))
FILES = int(os.environ.get("HOSTILE_FILES", "5"))
LISTED = 50
SOAP_OK = (b'<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
           b'<soap:Body><GetListResponse xmlns="http://schemas.microsoft.com/sharepoint/soap/"/></soap:Body></soap:Envelope>')
COUNTS = {"downgrade": 0}
NONCES = set()

# /pp200 store: path -> properties text kept (only when MODE is "kept")
STORE = {}
LOCK = threading.Lock()


def multistatus_head():
    return ('<?xml version="1.0" encoding="utf-8"?>\n<D:multistatus xmlns:D="DAV:" xmlns:q="%s">' % NS).encode()


def response(href, props=b"", collection=False):
    rt = b"<D:resourcetype><D:collection/></D:resourcetype>" if collection else b"<D:resourcetype/>"
    return (b"<D:response><D:href>" + href.encode() + b"</D:href><D:propstat><D:prop>" + rt + props +
            b"</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>")


def member_body(i):
    return bytes((i * 7 + k) % 251 for k in range(LISTED))


def hostile_pieces(shape):
    """The reply of SHAPE as a head and a piece repeated for ever (or a whole small document)."""
    head = b'<?xml version="1.0" encoding="utf-8"?>\n'
    if shape == "deep":
        return head + b'<D:multistatus xmlns:D="DAV:">', b"<a>" * 4096
    if shape == "attrs":
        return head + b'<D:multistatus xmlns:D="DAV:" ', b"".join(b'a%d="" ' % i for i in range(1000))
    if shape == "name":
        return head + b'<D:multistatus xmlns:D="DAV:"><D:response', b"x" * 65536
    if shape == "value":
        return head + b'<D:multistatus xmlns:D="DAV:" v="', b"x" * 65536
    if shape == "comment":
        return head + b'<D:multistatus xmlns:D="DAV:"><!--', b"x" * 65536
    if shape == "cdata":
        return head + b'<D:multistatus xmlns:D="DAV:"><D:response><D:href><![CDATA[', b"]<&x" * 16384
    if shape == "endless":
        return head + b'<D:multistatus xmlns:D="DAV:">', response("/xml/endless/1/pkg/x", b"<D:getetag>e</D:getetag>") * 100
    if shape == "doctype":
        return (head + b'<!DOCTYPE multistatus [<!ENTITY e "x">]><D:multistatus xmlns:D="DAV:"/>'), None
    raise ValueError(shape)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def log(self):
        auth = self.headers.get("Authorization", "-").split(" ")[0]
        with LOCK, open(sys.argv[2], "a") as log:
            log.write(f"{self.command} {self.path} {auth}\n")

    def read_body(self, rate=0):
        length = int(self.headers.get("Content-Length") or 0)
        data = b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                data += self.rfile.read(size + 2)[:size]
                if size == 0:
                    break
                if rate:
                    time.sleep(size / rate)
        else:
            while len(data) < length:
                piece = self.rfile.read(min(length - len(data), max(rate // 4, 1) if rate else 65536))
                if not piece:
                    break
                data += piece
                if rate:
                    time.sleep(len(piece) / rate)
        return data

    def send(self, code, body=b"", ctype="text/plain", reason=None):
        self.send_response(code, reason)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def endless(self, code, start, piece):
        self.send_response(code)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        if start:
            self.chunk(start)
        try:
            while True:
                self.chunk(piece)
        except OSError:
            pass
        self.close_connection = True

    def handle_any(self):
        self.log()
        parts = self.path.split("/")
        kind = parts[1] if len(parts) > 1 else ""
        if kind == "slow" and self.command == "PUT":
            self.read_body(RATE)
            return self.send(201)
        if self.command in ("PUT", "PROPPATCH", "PROPFIND", "MKCOL", "POST"):
            if kind not in ("pp200", "downgrade"):
                self.read_body()
        if kind == "endless":
            return self.endless(500, b"", b"<p>error page without end</p>\n" * 64)
        if kind == "page":
            return self.send(200, b"<html><body>a sign-in page, not an archive</body></html>", "text/html")
        if kind == "reason":
            return self.send(500, b"x", reason=REASON)
        if kind == "drip" and self.command == "GET":
            self.send_response(200)
            self.send_header("Content-Length", "4096")
            self.end_headers()
            try:
                for _ in range(4096):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(DRIP)
            except OSError:
                pass
            self.close_connection = True
            return
        if kind == "slow" and self.command == "GET":
            self.send_response(200)
            self.send_header("Content-Length", str(SLOW_BYTES))
            self.end_headers()
            sent, piece = 0, max(RATE // 4, 1)
            try:
                while sent < SLOW_BYTES:
                    n = min(piece, SLOW_BYTES - sent)
                    self.wfile.write(bytes((sent + i) % 251 for i in range(n)))
                    self.wfile.flush()
                    sent += n
                    time.sleep(n / RATE)
            except OSError:
                pass
            return
        if kind == "listing" and self.command == "PROPFIND":
            base = "/".join(parts[:3]) + "/"
            whole = multistatus_head() + b"".join(response("%sf%d.bin" % (base, i), b"<q:type>binfile</q:type>")
                                                  for i in range(3)) + b"</D:multistatus>"
            self.send_response(207)
            self.send_header("Content-Type", 'application/xml; charset="utf-8"')
            if parts[2] == "gzip":
                coded = gzip.compress(whole)
                self.send_header("Content-Encoding", "gzip")
                self.send_header("Content-Length", str(len(coded)))
                self.end_headers()
                return self.wfile.write(coded)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(whole[:whole.index(b"</D:response>", whole.index(b"</D:response>") + 1) + 13] + b"<D:resp")
            self.close_connection = True
            return
        if kind == "cut":
            self.send_response(207 if self.command == "PROPFIND" else 200)
            self.send_header("Content-Length", "5000")
            self.end_headers()
            self.wfile.write((multistatus_head() + b" " * 1000)[:1000])
            self.close_connection = True
            return
        if kind == "endless207" and self.command == "PROPFIND":
            return self.endless(207, multistatus_head(), response("/endless207/x", b"<q:a>" + b"y" * 4000 + b"</q:a>"))
        if kind == "huge" and self.command == "PROPFIND":
            return self.huge(int(parts[2]))
        if kind == "pp200":
            return self.pp200(parts[2])
        if kind == "downgrade":
            return self.downgrade()
        if kind == "body":
            return self.body(parts[2])
        if kind == "xml":
            return self.xml(parts[2], parts[3])
        if kind == "bighead":
            return self.bighead(parts[2])
        if kind == "redirect":
            self.send_response(302, "X")
            self.send_header("Location", "http://someone:pw@elsewhere.example/pkg/")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if kind == "digestalg":
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Digest realm="qel", nonce="abc", algorithm=SHA-999, qop="auth"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send(404)

    def challenge(self, scheme):
        self.read_body()   # what came of a body is not left on the connection
        self.send_response(401)
        if scheme == "Digest":
            nonce = os.urandom(12).hex()
            NONCES.add(nonce)
            self.send_header("WWW-Authenticate", 'Digest realm="qel", nonce="%s", algorithm=MD5, qop="auth"' % nonce)
        else:
            self.send_header("WWW-Authenticate", 'Basic realm="qel"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    def digest_ok(self):
        """The request's Digest answer checked against HOSTILE_LOGIN (RFC 7616, MD5, qop auth)."""
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Digest "):
            return False
        fields = {}
        for part in __import__("re").finditer(r'(\w+)=("([^"]*)"|[^,\s]*)', auth[7:]):
            fields[part.group(1)] = part.group(3) if part.group(3) is not None else part.group(2)
        user, password = os.environ.get("HOSTILE_LOGIN", ":").split(":", 1)
        if fields.get("username") != user or fields.get("nonce") not in NONCES:
            return False
        md5 = lambda t: hashlib.md5(t.encode()).hexdigest()
        ha1, ha2 = md5("%s:qel:%s" % (user, password)), md5("%s:%s" % (self.command, fields.get("uri", "")))
        want = md5(":".join([ha1, fields["nonce"], fields.get("nc", ""), fields.get("cnonce", ""), fields.get("qop", ""), ha2]))
        return fields.get("response") == want

    def downgrade(self):
        with LOCK:
            weaker = COUNTS["downgrade"] >= DIGEST_FOR
        if weaker:
            return self.challenge("Basic")
        if not self.digest_ok():
            return self.challenge("Digest")
        with LOCK:
            COUNTS["downgrade"] += 1
        if self.command == "POST":
            self.read_body()
            return self.send(200, SOAP_OK, "text/xml; charset=utf-8")
        return self.pp200("kept", logged_in=True)

    def send_header(self, name, value):
        super().send_header(name, value)
        # A label on every answer of the "label" modes, as mod_mime's AddEncoding gives one.
        if name == "Content-Length" and self.path.startswith(("/body/label/", "/body/labelcut/")):
            super().send_header("Content-Encoding", "x-gzip")

    def body(self, mode):
        base = "/".join(self.path.rstrip("/").split("/")[:4]) + "/"
        if self.command == "PUT" and mode == "label":
            return self.send(201, b"<html><body>Created</body></html>", "text/html")
        if self.command == "PROPFIND":
            own = response(base, b"<q:type>package</q:type><q:version>2</q:version>", True)
            if self.headers.get("Depth") == "0":
                return self.send(207, multistatus_head() + own + b"</D:multistatus>", 'application/xml; charset="utf-8"')
            members = b"".join(response("%sf%d.bin" % (base, i),
                                        b"<q:type>binfile</q:type><q:position>%d</q:position>"
                                        b"<D:getcontentlength>%d</D:getcontentlength>" % (i + 1, LISTED))
                               for i in range(FILES))
            return self.send(207, multistatus_head() + own + members + b"</D:multistatus>",
                             'application/xml; charset="utf-8"')
        if self.command != "GET":
            return self.send(405)
        name = self.path.rsplit("/", 1)[-1]
        i = int(name[1:].split(".")[0]) if name.startswith("f") and name[1:2].isdigit() else 0
        data = member_body(i)
        self.close_connection = True
        self.send_response(200)
        if mode == "close":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data[:25])
        elif mode == "overflow":
            self.send_header("Content-Length", "18446744073709551616")
            self.end_headers()
            self.wfile.write(data[:25])
        elif mode == "gzip":
            coded = gzip.compress(data)
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(coded)))
            self.end_headers()
            self.wfile.write(coded)
        elif mode == "whole":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
        elif mode == "more":
            self.send_header("Content-Length", str(LISTED + 10))
            self.end_headers()
            self.wfile.write(data + b"0123456789")
        elif mode == "five":
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.write(data[:5])
        elif mode == "labelcut":
            self.send_header("Content-Length", str(LISTED))
            self.end_headers()
            self.wfile.write(data[:25])
        else:
            self.send_header("Content-Length", str(LISTED))
            self.end_headers()
            self.wfile.write(data)

    def xml(self, shape, depth):
        if self.command == "PROPFIND" and self.headers.get("Depth") != depth:
            base = "/".join(self.path.rstrip("/").split("/")[:5]) + "/"
            own = response(base, b"<q:type>package</q:type><q:version>2</q:version>", True)
            return self.send(207, multistatus_head() + own + b"</D:multistatus>", 'application/xml; charset="utf-8"')
        head, piece = hostile_pieces(shape)
        if piece is None:
            return self.send(207 if self.command == "PROPFIND" else 200, head, 'application/xml; charset="utf-8"')
        self.send_response(207 if self.command == "PROPFIND" else 200)
        self.send_header("Content-Type", 'application/xml; charset="utf-8"')
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            self.chunk(head)
            sent = 0
            # A CDATA text ends, well-formed, at 64 MiB; the other shapes go on until the client stops.
            while shape != "cdata" or sent < (64 << 20):
                self.chunk(piece)
                sent += len(piece)
            self.chunk(b"]]></D:href></D:response></D:multistatus>")
            self.chunk(b"")
        except OSError:
            pass
        self.close_connection = True

    def bighead(self, mode):
        self.send_response(200)
        self.flush_headers()   # the status line first; the big header goes straight out after it
        try:
            if mode == "line":
                self.wfile.write(b"X-Big: " + b"a" * (10 << 20) + b"\r\n")
            else:
                for i in range(10000):
                    self.wfile.write(b"X-H%d: %s\r\n" % (i, b"b" * 1000))
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
        except OSError:
            pass
        self.close_connection = True

    def huge(self, count):
        base = "/".join(self.path.rstrip("/").split("/")[:4]) + "/"
        props = (b"<q:type>package</q:type><q:version>2</q:version>")
        if self.headers.get("Depth") == "0":
            body = multistatus_head() + response(base, props, True) + b"</D:multistatus>"
            return self.send(207, body, 'application/xml; charset="utf-8"')
        self.send_response(207)
        self.send_header("Content-Type", 'application/xml; charset="utf-8"')
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.chunk(multistatus_head() + response(base, props, True))
        batch = []
        for i in range(count):
            batch.append(response("%sf%07d.txt" % (base, i)))
            if len(batch) == 2000:
                self.chunk(b"".join(batch))
                batch = []
        batch.append(b"</D:multistatus>")
        self.chunk(b"".join(batch))
        self.chunk(b"")

    def pp200(self, mode, logged_in=False):
        body = self.read_body()
        path = self.path
        if LOGIN and not logged_in and self.headers.get("Authorization", "") != "Basic " + LOGIN:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="qel"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with LOCK:
            if self.command == "MKCOL":
                STORE[path] = b""
                return self.send(201)
            if self.command == "PUT":
                STORE[path] = b""
                return self.send(201)
            if self.command == "PROPPATCH":
                if mode == "kept":
                    STORE[path] = body
                return self.send(200)
            if self.command == "MOVE":
                # A move takes the resource and everything under it; Overwrite: F keeps what is there.
                to = urllib.parse.urlsplit(self.headers.get("Destination", "")).path
                there = [p for p in STORE if p.startswith(to)]
                if there and self.headers.get("Overwrite", "T") == "F":
                    return self.send(412)
                for p in there:
                    del STORE[p]
                moving = [p for p in STORE if p.startswith(path)]
                if not moving:
                    return self.send(404)
                for p in moving:
                    STORE[to + p[len(path):]] = STORE.pop(p)
                return self.send(204 if there else 201)
            if self.command == "LOCK":
                # Locks are granted and not enforced: one writer at a time in these tests.
                body = (b'<?xml version="1.0" encoding="utf-8"?><D:prop xmlns:D="DAV:"><D:lockdiscovery>'
                        b'<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/>'
                        b'</D:lockscope><D:depth>infinity</D:depth><D:timeout>Second-600</D:timeout>'
                        b'<D:locktoken><D:href>opaquelocktoken:qel-hostile</D:href></D:locktoken>'
                        b'</D:activelock></D:lockdiscovery></D:prop>')
                self.send_response(200)
                self.send_header("Lock-Token", "<opaquelocktoken:qel-hostile>")
                self.send_header("Content-Type", 'application/xml; charset="utf-8"')
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            if self.command == "UNLOCK":
                return self.send(204)
            if self.command == "DELETE":
                gone = [p for p in STORE if p.startswith(path)]
                for p in gone:
                    del STORE[p]
                return self.send(204 if gone else 404)
            if self.command in ("PROPFIND", "HEAD", "GET"):
                if path not in STORE and path.rstrip("/") not in STORE and path + "/" not in STORE:
                    return self.send(404)
                if self.command != "PROPFIND":
                    return self.send(200)
                kept = STORE.get(path) or STORE.get(path.rstrip("/")) or STORE.get(path + "/") or b""
                listed = response(path, self.kept_props(kept), path.endswith("/"))
                if self.headers.get("Depth") == "1" and path.endswith("/"):
                    # Depth 1: the collection and each resource directly in it (RFC 4918, 9.1).
                    for p in sorted(STORE):
                        rest = p[len(path):]
                        if p.startswith(path) and rest and "/" not in rest.rstrip("/"):
                            listed += response(p, self.kept_props(STORE[p]), p.endswith("/"))
                return self.send(207, multistatus_head() + listed + b"</D:multistatus>",
                                 'application/xml; charset="utf-8"')
        self.send(405)

    @staticmethod
    def kept_props(proppatch):
        # The properties a PROPPATCH set, each element of its prop kept as sent.
        import xml.etree.ElementTree as ET
        if not proppatch:
            return b""
        out = []
        for prop in ET.fromstring(proppatch).iter("{DAV:}prop"):
            for child in prop:
                out.append(ET.tostring(child))
        return b"".join(out)

    do_GET = do_PUT = do_HEAD = do_DELETE = do_MKCOL = do_PROPFIND = do_PROPPATCH = do_POST = handle_any
    do_MOVE = do_COPY = do_LOCK = do_UNLOCK = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server((os.environ.get("HOSTILE_HOST", "127.0.0.1"), 0), Handler, bind_and_activate=False)
# Small socket buffers: a body read slowly is seen slowly by the client, not swallowed at once.
import socket
server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
server.server_bind()
server.server_activate()
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
