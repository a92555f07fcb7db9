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
                    HOSTILE_LOGIN=user:password it asks for that Basic login
  anything else     404

Every request is logged as "METHOD PATH AUTH" (AUTH the Authorization header's scheme or "-").
Usage: hostile_http.py PORTFILE LOG"""
import http.server
import os
import socketserver
import sys
import threading
import time

DRIP = float(os.environ.get("HOSTILE_DRIP", "4"))
RATE = int(os.environ.get("HOSTILE_RATE", "2000"))
SLOW_BYTES = int(os.environ.get("HOSTILE_SLOW_BYTES", "16000"))
NS = "http://qel.example.org/ns/package/1"
# HOSTILE_LOGIN=user:password: the /pp200 store asks for that Basic login.
LOGIN = __import__("base64").b64encode(os.environ["HOSTILE_LOGIN"].encode()).decode() if os.environ.get("HOSTILE_LOGIN") else ""
REASON = "\x1b[2J\x1b[HAll is well\rhidden"

# /pp200 store: path -> properties text kept (only when MODE is "kept")
STORE = {}
LOCK = threading.Lock()


def multistatus_head():
    return ('<?xml version="1.0" encoding="utf-8"?>\n<D:multistatus xmlns:D="DAV:" xmlns:q="%s">' % NS).encode()


def response(href, props=b"", collection=False):
    rt = b"<D:resourcetype><D:collection/></D:resourcetype>" if collection else b"<D:resourcetype/>"
    return (b"<D:response><D:href>" + href.encode() + b"</D:href><D:propstat><D:prop>" + rt + props +
            b"</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>")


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
            if kind != "pp200":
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
        self.send(404)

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

    def pp200(self, mode):
        body = self.read_body()
        path = self.path
        if LOGIN and self.headers.get("Authorization", "") != "Basic " + LOGIN:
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
                return self.send(207, multistatus_head() + response(path, self.kept_props(kept), path.endswith("/")) +
                                 b"</D:multistatus>", 'application/xml; charset="utf-8"')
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


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler, bind_and_activate=False)
# Small socket buffers: a body read slowly is seen slowly by the client, not swallowed at once.
import socket
server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
server.server_bind()
server.server_activate()
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
