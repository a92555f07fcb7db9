#!/usr/bin/python3
"""A WebDAV-like store in memory behind a Digest login (realm "qel", MD5, qop auth), with the
habits of servers that cost a client without bound. Settings (environment):

  DIGEST_LOGIN=user:password  the login (default alice:Pw0rdXYZ)
  DIGEST_STALE=always         every login, however fresh its nonce, is answered 401 stale=true
                              with a new nonce (a stale-nonce loop)
  DIGEST_NONCE_USES=N         a nonce serves N requests, then is answered stale=true (0: for ever)
  DIGEST_CONTINUE=no          "Expect: 100-continue" is never answered: the body is read when it
                              comes (a server or proxy that ignores Expect)
  DIGEST_EARLY=yes            a PUT that asks for 100 Continue with a good login is answered 201
                              at once, its body never read (a server that answers before the body)
  DIGEST_DROP_PUT=N           the N-th PUT that carries a login has its connection dropped once
                              half of its body came
  DIGEST_LOSE=M1,M2           a request of these methods with a good login is read whole and
                              carried out, then its connection closed without an answer (a lost
                              answer)

PUT stores the body, GET and HEAD answer it (404 when none), MKCOL creates, PROPFIND answers a
small multistatus, POST answers a SOAP envelope. Every request is logged as
"METHOD PATH AUTH EXPECT LENGTH" (AUTH the Authorization scheme or "-", EXPECT "expect" when the
request asked for 100 Continue, else "-", LENGTH the body bytes read).
Usage: digest_peer.py PORTFILE LOG"""
import hashlib
import http.server
import os
import re
import socketserver
import sys
import threading

USER, PASSWORD = os.environ.get("DIGEST_LOGIN", "alice:Pw0rdXYZ").split(":", 1)
STALE_ALWAYS = os.environ.get("DIGEST_STALE") == "always"
NONCE_USES = int(os.environ.get("DIGEST_NONCE_USES", "0"))
CONTINUE = os.environ.get("DIGEST_CONTINUE", "yes") != "no"
EARLY = os.environ.get("DIGEST_EARLY") == "yes"
DROP_PUT = int(os.environ.get("DIGEST_DROP_PUT", "0"))
LOSE = set(filter(None, os.environ.get("DIGEST_LOSE", "").split(",")))
LOCK = threading.Lock()
NONCES = {}      # nonce -> requests it served
STORE = {}
PUTS = [0]
MULTISTATUS = (b'<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:"><D:response>'
               b'<D:href>/x/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>'
               b'</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>')
SOAP_OK = (b'<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
           b'<soap:Body><GetListResponse xmlns="http://schemas.microsoft.com/sharepoint/soap/"/></soap:Body></soap:Envelope>')


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def parse_request(self):
        self.verdict = "unread"
        return super().parse_request()

    def handle_expect_100(self):
        # As Apache: the login is checked before the body is asked for.
        if not CONTINUE:
            return True
        self.verdict = self.login()
        if EARLY and self.verdict is None and self.command == "PUT":
            self.log(0)
            self.close_connection = True
            self.send(201)
            return False
        return super().handle_expect_100() if self.verdict is None else True

    def log(self, length):
        auth = self.headers.get("Authorization", "-").split(" ")[0]
        expect = "expect" if self.headers.get("Expect", "").lower() == "100-continue" else "-"
        with LOCK, open(sys.argv[2], "a") as log:
            log.write(f"{self.command} {self.path} {auth} {expect} {length}\n")

    def has_body(self):
        return int(self.headers.get("Content-Length") or 0) > 0 or "chunked" in self.headers.get("Transfer-Encoding", "")

    def read_body(self, drop_at=-1):
        data = b""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                data += self.rfile.read(size + 2)[:size]
                if size == 0:
                    return data
                if 0 <= drop_at <= len(data):
                    return None
        length = int(self.headers.get("Content-Length") or 0)
        if drop_at >= 0:
            data = self.rfile.read(min(length, drop_at))
            return None
        return self.rfile.read(length)

    def send(self, code, body=b"", ctype="text/plain", extra=()):
        self.send_response(code)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def challenge(self, stale):
        """401 with a new nonce; a body not yet sent (the client waits for 100) is not waited for."""
        nonce = os.urandom(12).hex()
        with LOCK:
            NONCES[nonce] = 0
        value = 'Digest realm="qel", nonce="%s", algorithm=MD5, qop="auth"' % nonce + (", stale=true" if stale else "")
        extra = [("WWW-Authenticate", value)]
        if self.has_body() and self.headers.get("Expect", "").lower() == "100-continue":
            extra.append(("Connection", "close"))
            self.close_connection = True
            length = 0
        else:
            length = len(self.read_body() or b"")
        self.log(length)
        self.send(401, extra=extra)

    def login(self):
        """None when the login holds, else whether its nonce is stale."""
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Digest "):
            return False
        fields = {m.group(1): m.group(3) if m.group(3) is not None else m.group(2)
                  for m in re.finditer(r'(\w+)=("([^"]*)"|[^,\s]*)', auth[7:])}
        nonce = fields.get("nonce")
        ha1, ha2 = md5("%s:qel:%s" % (USER, PASSWORD)), md5("%s:%s" % (self.command, fields.get("uri", "")))
        want = md5(":".join([ha1, nonce or "", fields.get("nc", ""), fields.get("cnonce", ""), fields.get("qop", ""), ha2]))
        if fields.get("username") != USER or fields.get("response") != want:
            return False
        with LOCK:
            if nonce not in NONCES:
                return True
            NONCES[nonce] += 1
            if STALE_ALWAYS or (NONCE_USES and NONCES[nonce] > NONCE_USES):
                del NONCES[nonce]
                return True
        return None

    def handle_any(self):
        stale = self.login() if self.verdict == "unread" else self.verdict
        if stale is not None:
            return self.challenge(stale)
        drop_at = -1
        if self.command == "PUT":
            with LOCK:
                PUTS[0] += 1
                if PUTS[0] == DROP_PUT:
                    drop_at = int(self.headers.get("Content-Length") or 2) // 2
        body = self.read_body(drop_at) if self.has_body() else b""
        if body is None:
            self.log(-1)
            self.close_connection = True
            return
        self.log(len(body))
        if self.command in LOSE:
            self.close_connection = True
            return
        if self.command == "PUT":
            with LOCK:
                created = self.path not in STORE
                STORE[self.path] = body
            return self.send(201 if created else 204)
        if self.command in ("GET", "HEAD"):
            with LOCK:
                data = STORE.get(self.path)
            return self.send(404) if data is None else self.send(200, data, "application/octet-stream")
        if self.command == "MKCOL":
            return self.send(201)
        if self.command == "PROPFIND":
            return self.send(207, MULTISTATUS, 'application/xml; charset="utf-8"')
        if self.command == "POST":
            return self.send(200, SOAP_OK, "text/xml; charset=utf-8")
        self.send(405)

    do_GET = do_PUT = do_HEAD = do_MKCOL = do_PROPFIND = do_POST = do_DELETE = do_PROPPATCH = do_MOVE = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
