"""Frames encoded once and sent as large writes, so a benchmark measures the client, not this server."""

from .codec import frame, to_bytes

# Size of one write of repeated frames; large enough that the per-write cost vanishes.
BATCH_BYTES = 4 << 20


def build(func, *pairs, **variables):
    """One framed message invoking func, for sending many times."""
    items = [(to_bytes(n), to_bytes(v)) for n, v in list(pairs) + list(variables.items())]
    return frame(items + [(b"func", to_bytes(func))])


class Replay:
    """A fixed sequence of messages, encoded in advance; send() writes them in one go."""

    def __init__(self):
        self._frames = []

    def add(self, func, *pairs, **variables):
        self._frames.append(build(func, *pairs, **variables))
        return self

    def add_frame(self, data):
        self._frames.append(bytes(data))
        return self

    def __len__(self):
        return len(self._frames)

    def data(self):
        return b"".join(self._frames)

    def send(self, cmd, times=1):
        """Sends the whole sequence times times; returns the bytes sent."""
        data = self.data()
        for _ in range(times):
            cmd.send_prebuilt(data, len(self._frames))
        return len(data) * times


def send_repeated(cmd, one_frame, count, batch_bytes=BATCH_BYTES):
    """Sends one prebuilt frame count times, in writes of about batch_bytes; returns the bytes sent."""
    per = max(1, batch_bytes // len(one_frame))
    block = one_frame * min(per, count)
    left = count
    while left > 0:
        n = min(per, left)
        cmd.send_prebuilt(block if n * len(one_frame) == len(block) else one_frame * n, n)
        left -= n
    return len(one_frame) * count
