"""A client of a server object in the test's own process: it sends each
request as the remote client proxy does, with the caller's host and process
id added to the request dictionary."""


class LocalClient:
    """Sends requests to a server object as one client, as the proxy does."""

    def __init__(self, server, host, pid, parent):
        self._server = server
        self._clienthost = host
        self._pid = pid
        server.register_client(host, pid, *parent)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)

        def request(**values):
            values["clienthost"] = self._clienthost
            values["pid"] = self._pid
            return getattr(self._server, name)(values)

        return request


class Client:
    """Calls a server object's requests as an already registered client
    process would: named values, with the client's host and pid added."""

    def __init__(self, srv, who):
        self.srv, self.who = srv, who

    def __getattr__(self, name):
        def request(**values):
            values["clienthost"], values["pid"] = self.who
            return getattr(self.srv, name)(values)

        return request

    def context(self):
        return self.srv._get_current_context(*self.who)
