#!/usr/bin/python3
"""A scripted WebDAV peer for faults only a misbehaving server shows: MKCOL creates, PUT
stores nothing, PROPPATCH answers 207 with a 403 propstat for every property (a server that
accepts the request and refuses each property). Every request's method and path goes to the
log, one line each. Usage: scripted_dav.py PORTFILE LOG"""
import http.server
import sys

PROPPATCH_REPLY = (b'<?xml version="1.0" encoding="utf-8"?>\n'
                   b'<D:multistatus xmlns:D="DAV:"><D:response><D:href>/x</D:href>'
                   b'<D:propstat><D:prop/><D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat>'
                   b'</D:response></D:multistatus>')


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", ctype="text/plain"):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        elif self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                self.rfile.read(size + 2)
                if size == 0:
                    break
        with open(sys.argv[2], "a") as log:
            log.write(f"{self.command} {self.path}\n")
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_MKCOL(self):
        self.answer(201)

    def do_PROPPATCH(self):
        self.answer(207, PROPPATCH_REPLY, 'application/xml; charset="utf-8"')

    def do_PUT(self):
        self.answer(201)

    def do_DELETE(self):
        self.answer(204)

    def do_PROPFIND(self):
        self.answer(404)

    def do_HEAD(self):
        self.answer(404)


# Threaded: a client may open a connection while it keeps another.
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
