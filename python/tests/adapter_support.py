"""Helpers the adapter's tests share: an adapter connected to a scripted server, and the names of the
client services the engine answers today (tests of a service that has not landed are skipped)."""


import Z7



def connect(server, **attributes):
    """A Z7.Z7 connected to the server, with the given attributes set first (in order)."""
    z7 = Z7.Z7()
    z7.port = server.address
    for name, value in attributes.items():
        setattr(z7, name, value)
    z7.connect()
    return z7


class Recorder(Z7.OutputHandler):
    """An output handler that records every call and answers each with `answer` (or raises it)."""

    def __init__(self, answer=0):
        super().__init__()
        self.answer = answer
        self.calls = []

    def _record(self, method, item):
        self.calls.append((method, item))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer(method, item) if callable(self.answer) else self.answer

    def outputText(self, item):
        return self._record("outputText", item)

    def outputInfo(self, item):
        return self._record("outputInfo", item)

    def outputBinary(self, item):
        return self._record("outputBinary", item)

    def outputStat(self, item):
        return self._record("outputStat", item)

    def outputMessage(self, item):
        return self._record("outputMessage", item)
