# The stock FTP server (Debian's python3-pyftpdlib) as the upload tests' peer: it listens on
# 127.0.0.1, port 0, prints "port N" once it does, takes uploads into DIR for the user
# "user MAC" with PASSWORD, and accepts QUIT with an argument, adding the argument (TRUE or
# FALSE) as a line to DIR/quit (rewritten under a temporary name and renamed).
#
#   /usr/bin/python3 ftp_peer.py DIR MAC PASSWORD [--listen HOST]
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    out, mac, password = sys.argv[1:4]
    host = sys.argv[sys.argv.index("--listen") + 1] if "--listen" in sys.argv else "127.0.0.1"
    auth = DummyAuthorizer()
    auth.add_user("user " + mac, password, out, perm="elw")

    class Handler(FTPHandler):
        proto_cmds = dict(FTPHandler.proto_cmds)
        proto_cmds["QUIT"] = dict(proto_cmds["QUIT"], arg=None)

        def ftp_QUIT(self, line):
            # Whole files only: a test waiting for "quit" never reads it half written.
            path = os.path.join(out, "quit")
            before = open(path).read() if os.path.exists(path) else ""
            with open(path + ".tmp", "w") as f:
                f.write(before + (line or "") + "\n")
            os.rename(path + ".tmp", path)
            return FTPHandler.ftp_QUIT(self, "")

    Handler.authorizer = auth
    server = FTPServer((host, 0), Handler)
    print("port", server.socket.getsockname()[1], flush=True)
    server.serve_forever()


main()
