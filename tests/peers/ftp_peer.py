#!/usr/bin/python3
"""pyftpdlib with the faults real FTP servers show: --abort-after N ends every upload (STOR)
with 426 once N bytes of it arrived, leaving what came in the file, as a server whose disk
fills or whose data connection breaks does; --no-rename-over refuses RNTO onto a file that
exists (550), as servers on Windows do; --refuse-dele refuses every DELE (550), as a server
whose files are write-protected does; --pasv-elsewhere answers PASV and EPSV with a data port that
nothing serves (PASV naming another address too), as a server behind a bad NAT does. Commands go
to LOG, one line each.
For tests that stop the client or lose an answer at a chosen command (its N-th arrival, over
the server's life): --kill-at CMD N SIGNAL PIDFILE signals the process whose number PIDFILE
holds as the command arrives (signal 9: the command is dropped with the connection, else it
goes on); --lose-at CMD N carries the command out and drops the connection instead of
answering it (--lose-every CMD: at every arrival); --refuse-at CMD N answers the command 550
without carrying it out.
Usage: ftp_peer.py PORTFILE ROOT USER PASSWORD LOG [--abort-after N] [--no-rename-over] [--refuse-dele] [--pasv-elsewhere]
                   [--kill-at CMD N SIGNAL PIDFILE] [--lose-at CMD N] [--lose-every CMD] [--refuse-at CMD N]"""
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

port_file, root, user, password, log = sys.argv[1:6]
options = sys.argv[6:]
abort_after = int(options[options.index("--abort-after") + 1]) if "--abort-after" in options else -1
rename_over = "--no-rename-over" not in options
pasv_elsewhere = "--pasv-elsewhere" in options
refuse_dele = "--refuse-dele" in options
kill_at = options[options.index("--kill-at") + 1:options.index("--kill-at") + 5] if "--kill-at" in options else None
lose_at = options[options.index("--lose-at") + 1:options.index("--lose-at") + 3] if "--lose-at" in options else None
lose_every = options[options.index("--lose-every") + 1] if "--lose-every" in options else None
refuse_at = options[options.index("--refuse-at") + 1:options.index("--refuse-at") + 3] if "--refuse-at" in options else None
seen = {}


def dead_port():
    """A port of 127.0.0.1 that nothing listens on (bound, then let go)."""
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class CuttingDTP(DTPHandler):
    def handle_read(self):
        super().handle_read()
        if self.receive and abort_after >= 0 and self.tot_bytes_received >= abort_after and not self._closed:
            self.file_obj.flush()
            self._resp = ("426 Connection closed; transfer aborted.", logging.warning)
            self.close()

    handle_read_event = handle_read


class Handler(FTPHandler):
    dtp_handler = CuttingDTP

    def pre_process_command(self, line, cmd, arg):
        with open(log, "a") as f:
            f.write((cmd + " " + arg).strip() + "\n")
        seen[cmd] = seen.get(cmd, 0) + 1
        if kill_at and cmd == kill_at[0] and seen[cmd] == int(kill_at[1]):
            with open(kill_at[3]) as f:
                os.kill(int(f.read().split()[0]), int(kill_at[2]))
            if int(kill_at[2]) == 9:
                self.close()
                return
        if (lose_at and cmd == lose_at[0] and seen[cmd] == int(lose_at[1])) or cmd == lose_every:
            self._lose_answer = True
        if refuse_at and cmd == refuse_at[0] and seen[cmd] == int(refuse_at[1]):
            if cmd == "RNTO":
                self._rnfr = None
            self.respond("550 Refused.")
            return
        return super().pre_process_command(line, cmd, arg)

    def ftp_PASV(self, line):
        if not pasv_elsewhere:
            return super().ftp_PASV(line)
        port = dead_port()
        self.respond("227 Entering Passive Mode (192,0,2,7,%d,%d)." % (port >> 8, port & 255))

    def ftp_EPSV(self, line):
        if not pasv_elsewhere:
            return super().ftp_EPSV(line)
        self.respond("229 Entering Extended Passive Mode (|||%d|)." % dead_port())

    def respond(self, resp, logfun=logging.debug):
        if getattr(self, "_lose_answer", False) and not resp.startswith("1"):
            self._lose_answer = False
            self.close()
            return
        return super().respond(resp, logfun)

    def ftp_DELE(self, path):
        if refuse_dele:
            self.respond("550 Permission denied.")
            return
        return super().ftp_DELE(path)

    def ftp_RNTO(self, path):
        if not rename_over and os.path.exists(path):
            self.respond("550 Cannot rename over an existing file.")
            self._rnfr = None
            return
        return super().ftp_RNTO(path)


authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
Handler.authorizer = authorizer
logging.basicConfig(level=logging.ERROR)
server = FTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
