"""Client proxy of the report server's remote-call interface.

A test process makes one `QoClient`, calls `connect` once, and then calls the
server's requests as operations with named values; the proxy adds the
process's `clienthost` and `pid` (both as text) to every request.
"""

import argparse
import os
import socket
import sys
import xmlrpc.client


def client_identity(pid=None):
    """(host, pid text) by which this process is known to the server."""
    return socket.gethostname(), str(os.getpid() if pid is None else pid)


class QoClient:
    """Proxy of one report server for the calling process."""

    def __init__(self, port, servername="127.0.0.1"):
        self._serverport = int(port)
        self._servername = servername
        self._clienthost, self._pid = client_identity()
        self._proxy = xmlrpc.client.ServerProxy(
            "http://%s:%d/RPC2" % (servername, self._serverport), allow_none=True)

    @classmethod
    def create_from_cli(cls, argv=None):
        """A client for the server named by "--port" and "--servername" on the
        command line; every other argument is left to the program."""
        parser = argparse.ArgumentParser(add_help=False)
        parser.add_argument("--port", type=int, required=True)
        parser.add_argument("--servername", default="127.0.0.1")
        known, _ = parser.parse_known_args(sys.argv[1:] if argv is None else argv)
        return cls(port=known.port, servername=known.servername)

    def connect(self):
        """Register this process under the process that started it."""
        parenthost, parentpid = client_identity(os.getppid())
        return self._proxy.register_client(self._clienthost, self._pid, parenthost, parentpid)

    def disconnect(self):
        """Close this process's open contexts on the server."""
        return self._proxy.stop_client(self._clienthost, self._pid)

    def call(self, method, *args):
        """Send a request with plain positional values, unchanged."""
        return getattr(self._proxy, method)(*args)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)

        def request(**values):
            values["clienthost"] = self._clienthost
            values["pid"] = self._pid
            return getattr(self._proxy, name)(values)

        request.__name__ = name
        return request
