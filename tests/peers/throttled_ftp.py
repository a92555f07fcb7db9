#!/usr/bin/python3
"""pyftpdlib serving ROOT to USER/PASSWORD with its data connections throttled to FTP_RATE bytes a
second (a slow server that keeps moving). Usage: throttled_ftp.py PORTFILE LOG; ROOT, USER,
PASSWORD and FTP_RATE from the environment."""
import os
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

rate = int(os.environ.get("FTP_RATE", "6000"))
dtp = ThrottledDTPHandler
dtp.read_limit = rate
dtp.write_limit = rate
authorizer = DummyAuthorizer()
authorizer.add_user(os.environ["USER"], os.environ["PASSWORD"], os.environ["ROOT"], perm="elradfmw")
handler = FTPHandler
handler.authorizer = authorizer
handler.dtp_handler = dtp
server = FTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
