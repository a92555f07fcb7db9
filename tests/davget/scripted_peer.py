#!/usr/bin/python3
"""A WebDAV peer with canned replies, for what real servers rarely send: 423 (Locked) before a
207, absolute hrefs, properties in a 404 propstat, a member that is gone by the time it is
fetched and a body cut short.

usage: scripted_peer.py PORT_FILE   (binds 127.0.0.1 on a free port and writes it to PORT_FILE)"""
import http.server
import socketserver
import sys

NS = "http://qel.example.org/ns/package/1"
locked = {"left": 2}


def multistatus(responses):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<D:multistatus xmlns:D="DAV:">' + "".join(responses) +
            "</D:multistatus>").encode()


def response(href, props, collection=False, missing=""):
    kind = "<D:resourcetype><D:collection/></D:resourcetype>" if collection else "<D:resourcetype/>"
    out = (f'<D:response><D:href>{href}</D:href><D:propstat><D:prop xmlns:q="{NS}">{kind}{props}</D:prop>'
           "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>")
    if missing:
        out += (f'<D:propstat><D:prop xmlns:q="{NS}">{missing}</D:prop>'
                "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>")
    return out + "</D:response>"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", ctype="text/xml; charset=utf-8", length=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def do_PROPFIND(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        depth = self.headers.get("Depth", "")
        base = f"http://127.0.0.1:{self.server.server_address[1]}"
        if self.path == "/locked/" and depth == "1":
            if locked["left"] > 0:
                locked["left"] -= 1
                return self.reply(423, b"")
        if self.path == "/always-locked/" and depth == "1":
            return self.reply(423, b"")
        if self.path not in ("/pkg/", "/locked/", "/always-locked/", "/text/"):
            return self.reply(404, b"")
        # /text/ is a package of version 1: its texts are Latin-1.
        version = "1" if self.path == "/text/" else "2"
        own = response(self.path, f'<q:description>"canned"</q:description><q:version>{version}</q:version>', True)
        if depth == "0":
            return self.reply(207, multistatus([own]))
        if self.path == "/text/":
            return self.reply(207, multistatus([
                own,
                response("/text/long.txt", "<q:type>txtfile</q:type><q:position>1</q:position>"
                                           "<q:maximumLength>5</q:maximumLength>"),
                response("/text/ref", "<q:type>referen</q:type><q:position>2</q:position>"
                                      "<q:referenceType>URL</q:referenceType>")]))
        members = [
            own,
            # Absolute href, upper-case escapes.
            response(f"{base}{self.path}a%20b.txt",
                     "<q:type>txtfile</q:type><q:position>1</q:position><q:version>1</q:version>"),
            # Its type only in a 404 propstat: not an entry.
            response(f"{self.path}untyped.bin", "<q:position>2</q:position>", missing="<q:type>binfile</q:type>"),
            response(f"{self.path}gone.txt", "<q:type>txtfile</q:type><q:position>3</q:position>"),
            response(f"{self.path}cut.bin", "<q:type>binfile</q:type><q:position>4</q:position>"),
        ]
        self.reply(207, multistatus(members))

    def do_GET(self):
        name = self.path.rsplit("/", 1)[-1]
        if name == "long.txt":
            # A line longer than the record, a Latin-1 character, a last line without its end.
            return self.reply(200, b"abcdefghij\ncaf\xe9\nabcd\xe9f\nxy", "text/plain")
        if name == "ref":
            return self.reply(200, b"http://example.org/caf\xe9\n", "text/plain")
        if name == "a%20b.txt":
            return self.reply(200, b"alpha\nbeta\n", "text/plain")
        if name == "cut.bin":
            # Announces 1000 bytes, sends 10 and closes.
            self.reply(200, b"0123456789", "application/octet-stream", length=1000)
            self.close_connection = True
            return
        self.reply(404, b"")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    with open(sys.argv[1], "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
