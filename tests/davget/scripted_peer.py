#!/usr/bin/python3
"""A WebDAV peer with canned replies, for what real servers rarely send: 423 (Locked) before a
207, absolute hrefs, properties in a 404 propstat, a member that is gone by the time it is
fetched, a package replaced between the two PROPFINDs of an open or gone when it is listed again, a body cut short, hrefs outside the collection or naming another server, names unsafe
as file names or not UTF-8 and bodies without end.

usage: scripted_peer.py PORT_FILE [LOG_FILE [OTHER_PORT]]
  binds 127.0.0.1 on a free port and writes it to PORT_FILE; appends "METHOD PATH AUTH" per
  request to LOG_FILE; OTHER_PORT is the server that absolute hrefs of /hostile/ name."""
import http.server
import os
import socketserver
import sys
import threading

NS = "http://qel.example.org/ns/package/1"
locked = {"left": 2}
vanishing = {"listings": 0}
# Last segments of hrefs that are no UTF-8 or hold control characters, as the listing sends them.
NAMES = {
    "ff": b"a%FF%FE.txt", "overlong": b"%C0%AE%C0%AE", "surrogate": b"a%ED%A0%80.txt", "raw": b"a\xff.txt",
    "nul": b"a%00.txt", "nel": b"a%C2%85.txt", "csi": b"a%C2%9B.txt", "del": b"a%7F.txt",
    "slash": b"a%2Fb.bin", "backslash": b"a%5Cb.bin",
}
log = {"file": None, "other": 0, "lock": threading.Lock()}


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

    def log_request_line(self):
        if log["file"]:
            with log["lock"], open(log["file"], "a") as f:
                f.write(f"{self.command} {self.path} {'auth' if 'Authorization' in self.headers else '-'}\n")

    def hostile(self, depth):
        """/hostile/: hrefs outside the collection, one naming another server, an untyped member
        whose name is no file name. /unsafe/: such a name on a typed member."""
        txt = "<q:type>txtfile</q:type><q:version>1</q:version>"
        own = response(self.path, "<q:version>2</q:version>", True)
        if depth == "0":
            return self.reply(207, multistatus([own]))
        if self.path == "/unsafe/":
            return self.reply(207, multistatus([own, response("/unsafe/evil%5C..%5Cx.txt", txt)]))
        other = f"http://127.0.0.1:{log['other']}"
        self.reply(207, multistatus([
            own,
            response("/hostile/ok.txt", txt + "<q:position>1</q:position>"),
            response("/hostile/stray%5Cfile.txt", "<q:position>2</q:position>"),
            response("/other/place/outside.txt", txt),
            response("/hostile/../../x", txt),
            response("/hostile/sub/deep.txt", txt),
            response("/hostile/..", txt),
            response(f"{other}/hostile/remote.txt", txt + "<q:position>3</q:position>"),
        ]))

    def long_bodies(self, depth):
        """/endless/: a text file whose first line is 128 MiB long, an HTML viewer and an HTML
        set piece whose bodies never end, and an HTML viewer whose body is cut short."""
        own = response(self.path, "<q:version>2</q:version>", True)
        if depth == "0":
            return self.reply(207, multistatus([own]))
        self.reply(207, multistatus([
            own,
            response("/endless/longline.txt", "<q:type>txtfile</q:type><q:position>1</q:position>"
                                              "<q:maximumLength>8</q:maximumLength>"),
            response("/endless/endless.html", "<q:type>viewer</q:type><q:viewer>html</q:viewer>"
                                              "<q:position>2</q:position>"),
            response("/endless/piece.html", "<q:type>html</q:type><q:htmllooseset>1</q:htmllooseset>"
                                            "<q:body/><q:position>3</q:position>"),
            response("/endless/cut.html", "<q:type>viewer</q:type><q:viewer>html</q:viewer>"
                                          "<q:position>4</q:position>"),
        ]))

    def streamed(self, chunks, tail=b""):
        """A chunked body of 64 KiB chunks of 'x' (`chunks` of them, or without end), then `tail`."""
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk = b"x" * 65536
        try:
            sent = 0
            while chunks is None or sent < chunks:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                sent += 1
            if tail:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(tail), tail))
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def torn(self, depth):
        """A package replaced between the two PROPFINDs of an open: the first shows a package
        (/torn-old/ without a completion mark, /torn-marked/ with one counting one entry), the
        listing its collection bare, as a folder made anew, or (/torn-remarked/) with another
        mark of the same count, beside one typed member."""
        first = {"/torn-old/": "", "/torn-marked/": "<q:complete>1 aaaa</q:complete>",
                 "/torn-remarked/": "<q:complete>1 aaaa</q:complete>"}.get(self.path)
        if first is None:
            return self.reply(404, b"")
        if depth == "0":
            return self.reply(207, multistatus([response(self.path, "<q:type>package</q:type>" + first, True)]))
        again = "<q:type>package</q:type><q:complete>1 bbbb</q:complete>" if self.path == "/torn-remarked/" else ""
        return self.reply(207, multistatus([
            response(self.path, again, True),
            response(f"{self.path}a.txt", "<q:type>txtfile</q:type><q:position>1</q:position>")]))

    def vanished(self, depth):
        """/vanishing/: a marked package of one file whose GET carries no entity tag (as
        lighttpd's); after its first member listing the collection is gone, as in the middle of
        another publish's swap, so the listing at the end of a read answers 404."""
        own = response(self.path, "<q:type>package</q:type><q:complete>1 aaaa</q:complete>", True)
        if depth == "0":
            return self.reply(207, multistatus([own]))
        vanishing["listings"] += 1
        if vanishing["listings"] > 1:
            return self.reply(404, b"")
        return self.reply(207, multistatus([
            own, response(f"{self.path}a.txt", "<q:type>txtfile</q:type><q:position>1</q:position>")]))
    def named(self, depth):
        """/names/KEY/: one typed member whose href's last segment is NAMES[KEY], bytes as sent."""
        own = response(self.path, "<q:version>2</q:version>", True)
        members = [own]
        if depth != "0":
            members.append(response(self.path + "HREF", "<q:type>txtfile</q:type><q:position>1</q:position>"))
        key = self.path.split("/")[2]
        self.reply(207, multistatus(members).replace(b"HREF", NAMES.get(key, b"missing")))

    def do_PROPFIND(self):
        self.log_request_line()
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        depth = self.headers.get("Depth", "")
        base = f"http://127.0.0.1:{self.server.server_address[1]}"
        if self.path == "/vanishing/":
            return self.vanished(depth)
        if self.path.startswith("/names/"):
            return self.named(depth)
        if self.path in ("/hostile/", "/unsafe/"):
            return self.hostile(depth)
        if self.path == "/endless/":
            return self.long_bodies(depth)
        if self.path == "/locked/" and depth == "1":
            if locked["left"] > 0:
                locked["left"] -= 1
                return self.reply(423, b"")
        if self.path == "/always-locked/" and depth == "1":
            return self.reply(423, b"")
        if self.path.startswith("/torn-"):
            return self.torn(depth)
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
        self.log_request_line()
        name = self.path.rsplit("/", 1)[-1]
        if self.path.startswith("/names/"):
            return self.reply(200, b"named\n", "text/plain")
        if self.path in ("/hostile/ok.txt", "/hostile/remote.txt"):
            return self.reply(200, f"{name} from the package's server\n".encode(), "text/plain")
        if name == "longline.txt":
            return self.streamed(2048, b"\nend\n")
        if name in ("endless.html", "piece.html"):
            return self.streamed(None)
        if name == "long.txt":
            # A line longer than the record, a Latin-1 character, a last line without its end.
            return self.reply(200, b"abcdefghij\ncaf\xe9\nabcd\xe9f\nxy", "text/plain")
        if name == "ref":
            return self.reply(200, b"http://example.org/caf\xe9\n", "text/plain")
        if name == "a%20b.txt":
            return self.reply(200, b"alpha\nbeta\n", "text/plain")
        if self.path == "/vanishing/a.txt":
            return self.reply(200, b"read before it went\n", "text/plain")
        if name in ("cut.bin", "cut.html"):
            # Announces 1000 bytes, sends 10 and closes.
            self.reply(200, b"0123456789", "application/octet-stream", length=1000)
            self.close_connection = True
            return
        self.reply(404, b"")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 2:
        log["file"] = sys.argv[2]
    if len(sys.argv) > 3:
        log["other"] = int(sys.argv[3])
    # Written whole, then renamed: the test reads it as soon as it exists.
    with open(sys.argv[1] + ".part", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(sys.argv[1] + ".part", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
