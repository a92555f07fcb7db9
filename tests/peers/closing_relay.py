#!/usr/bin/python3
"""A relay before a real server on 127.0.0.1 with the everyday habits of servers: each client
connection is given one answer and is then closed without a word (no "Connection: close").
Settings (environment):

  RELAY_TARGET=PORT   the server's port on 127.0.0.1 (required)
  RELAY_CLOSE=fin     after the answer: FIN at once, then what the client sends is read and
                      dropped (a server closing an idle connection politely; the default)
  RELAY_CLOSE=rst     after the answer the connection stays open; the first byte of a next
                      request is answered with a reset (a server that dropped it abruptly)
  RELAY_EXPECT=417    a request carrying "Expect: 100-continue" is answered 417 Expectation
                      Failed, its connection closed, nothing forwarded
  RELAY_EXPECT=417late  the same, but only once some of its body came (the client's wait for
                      100 Continue over)
  RELAY_EXPECT=417keep  as 417late, but the answer keeps the connection (no "Connection: close")
                      as a keep-alive server does: the rest of the body is read by its framing and
                      dropped, and the next request on that connection is served
  RELAY_EXPECT=417deaf  as 417keep, but whatever comes on that connection after the answer is
                      read and dropped, and it is never answered again
  RELAY_EXPECT=417lost  as 417late, but the answer never reaches the client: the connection is
                      reset instead (as a server's early answer is lost to the reset of a close
                      with the body still coming)
  RELAY_EXPECT_ONLY=METHOD  only requests of that method are refused so; others pass
  RELAY_STALL=METHOD  requests of that method are never answered (the connection is held)

Every request is logged as "METHOD PATH EXPECT" (EXPECT "expect" when it asked for 100
Continue, else "-"). Usage: closing_relay.py PORTFILE LOG"""
import os
import socket
import struct
import sys
import threading

TARGET = int(os.environ["RELAY_TARGET"])
CLOSE = os.environ.get("RELAY_CLOSE", "fin")
EXPECT_417 = os.environ.get("RELAY_EXPECT", "").startswith("417")
EXPECT_LATE = os.environ.get("RELAY_EXPECT") in ("417late", "417keep", "417deaf", "417lost")
EXPECT_LOST = os.environ.get("RELAY_EXPECT") == "417lost"
EXPECT_KEEP = os.environ.get("RELAY_EXPECT") == "417keep"
EXPECT_DEAF = os.environ.get("RELAY_EXPECT") == "417deaf"
EXPECT_ONLY = os.environ.get("RELAY_EXPECT_ONLY", "")
STALL = os.environ.get("RELAY_STALL", "")
LOG_LOCK = threading.Lock()


def log(line):
    with LOG_LOCK, open(sys.argv[2], "a") as f:
        f.write(line + "\n")


def read_head(sock, buf):
    """The bytes of a head up to its blank line, and what came after; (None, b"") at the end."""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            return None, b""
        buf += data
    end = buf.index(b"\r\n\r\n") + 4
    return buf[:end], buf[end:]


def header(head, name):
    for line in head.split(b"\r\n")[1:]:
        if b":" in line:
            key, value = line.split(b":", 1)
            if key.strip().lower() == name:
                return value.strip().decode("latin-1")
    return ""


def read_more(sock, buf, need):
    while len(buf) < need:
        data = sock.recv(65536)
        if not data:
            raise EOFError
        buf += data
    return buf


def read_line(sock, buf):
    while b"\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            raise EOFError
        buf += data
    end = buf.index(b"\r\n") + 2
    return buf[:end], buf[end:]


def drop_body(sock, head, buf):
    """Reads the body of a request by its framing and drops it; what came after it."""
    if "chunked" in header(head, b"transfer-encoding").lower():
        while True:
            line, buf = read_line(sock, buf)
            size = int(line.split(b";")[0], 16)
            if size == 0:
                while line != b"\r\n":
                    line, buf = read_line(sock, buf)
                return buf
            buf = read_more(sock, buf, size + 2)[size + 2:]
    length = int(header(head, b"content-length") or 0)
    return read_more(sock, buf, length)[length:]


def relay_answer(client, server, method, final):
    """Passes the server's answers (interim ones first) to the client until the final one ends;
    `final` is set as the final one begins, before the client can send anything after it."""
    buf = b""
    while True:
        head, buf = read_head(server, buf)
        if head is None:
            raise EOFError
        code = int(head.split(b" ", 2)[1])
        if not 100 <= code < 200:
            final.set()
        client.sendall(head)
        if 100 <= code < 200:
            continue
        if method == "HEAD" or code in (204, 304):
            return
        if "chunked" in header(head, b"transfer-encoding").lower():
            while True:
                line, buf = read_line(server, buf)
                client.sendall(line)
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    while line != b"\r\n":
                        line, buf = read_line(server, buf)
                        client.sendall(line)
                    return
                buf = read_more(server, buf, size + 2)
                client.sendall(buf[:size + 2])
                buf = buf[size + 2:]
        length = header(head, b"content-length")
        if length:
            buf = read_more(server, buf, int(length))
            client.sendall(buf[:int(length)])
            return
        while buf:
            client.sendall(buf)
            buf = server.recv(65536)


def serve(client, pending=b""):
    head, rest = read_head(client, pending)
    if head is None:
        return client.close()
    method, path = head.split(b" ", 2)[:2]
    method, path = method.decode(), path.decode("latin-1")
    expects = header(head, b"expect").lower() == "100-continue"
    log(f"{method} {path} {'expect' if expects else '-'}")
    if method == STALL:
        while client.recv(65536):
            pass
        return client.close()
    if EXPECT_417 and expects and (not EXPECT_ONLY or method == EXPECT_ONLY):
        if EXPECT_LATE and not rest:
            rest = client.recv(65536)
        if EXPECT_LOST:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return client.close()
        if EXPECT_KEEP or EXPECT_DEAF:
            client.sendall(b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n")
            if EXPECT_KEEP:
                try:
                    return serve(client, drop_body(client, head, rest))
                except ValueError:
                    # What came is no chunk (a next request read as the body): refused, as a
                    # server refuses a malformed request.
                    client.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                    return client.close()
                except (EOFError, OSError):
                    return client.close()
            try:
                while client.recv(65536):
                    pass
            except OSError:
                pass
            return client.close()
        client.sendall(b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        return client.close()
    server = socket.create_connection(("127.0.0.1", TARGET))
    server.sendall(head + rest)
    done = threading.Event()

    def from_client():
        # The rest of the request goes on; what comes after the answer is a next request.
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                if done.is_set():
                    if CLOSE == "rst":
                        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        break
                    continue
                server.sendall(data)
        except OSError:
            pass
        client.close()

    pump = threading.Thread(target=from_client, daemon=True)
    pump.start()
    try:
        relay_answer(client, server, method, done)
    except (EOFError, OSError):
        pass
    answered = done.is_set()
    done.set()
    server.close()
    if not answered:
        # The server went without a word: so does the relay, as a server that drops a
        # connection does (holding it open would be a stall no server makes).
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return client.close()
    if CLOSE == "fin":
        try:
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
