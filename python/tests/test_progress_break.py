"""Progress objects told of the server's progress reports, and the break callback that stops a waiting
command."""

import gc
import threading
import time

import pytest
import Z7
import Z7API

from adapter_support import connect
from testserver import dialogue
from testserver.modulesupport import Hold


class Steps(Z7.Progress):
    """Records every call in order; `fail` names methods that raise."""

    def __init__(self, log, fail=()):
        super().__init__()
        self.log = log
        self.fail = set(fail)

    def _step(self, *call):
        self.log.append(call)
        if call[0] in self.fail:
            raise RuntimeError(call[0])

    def init(self, type):
        self._step("init", type)

    def setDescription(self, description, units):
        self._step("setDescription", description, units)

    def setTotal(self, total):
        self._step("setTotal", total)

    def update(self, position):
        self._step("update", position)

    def done(self, fail):
        self._step("done", fail)


def two_phases(cmd):
    dialogue.progress(cmd, "h1", type="3", desc="sending", units="2", total="10")
    dialogue.progress(cmd, "h1", update="4")
    dialogue.progress(cmd, "h1", update="10", done="0")
    dialogue.progress(cmd, "h2", type="1", desc="failing", done="1")


ALL_STEPS = [("init", 3), ("setDescription", "sending", 2), ("setTotal", 10), ("update", 4),
             ("update", 10), ("done", 1), ("init", 1), ("setDescription", "failing", 0), ("done", 2)]


@pytest.mark.parametrize("fail", [(), ("update",), ("init", "done")])
def test_progress_steps_arrive_in_order_and_a_raising_step_is_raised_after_the_command(scripted_server,
                                                                                       fail):
    server = scripted_server({"go": two_phases})
    log = []
    z7 = connect(server)
    z7.progress = Steps(log, fail)
    if fail:
        with pytest.raises(RuntimeError):
            z7.run("go")
    else:
        assert z7.run("go") == []
    # Later steps still ran after one raised.
    assert log == ALL_STEPS
    # "progress" travelled with the command.
    assert server.commands[-1].get("progress") == "1"


def test_replacing_progress_during_the_command_is_safe(scripted_server):
    log = []
    server = scripted_server({"go": two_phases})
    z7 = connect(server)

    class Replacing(Steps):
        def init(self, type):
            super().init(type)
            z7.progress = None
            gc.collect()

    z7.progress = Replacing(log)
    z7.run("go")
    # The first indicator kept its object to the end; the second found none.
    assert log == ALL_STEPS[:6]
    assert z7.progress is None


def test_a_progress_indicator_deleted_without_the_lock_leaves_the_count_to_the_adapter():
    # The engine deletes a transfer task's indicator on the task's thread, which does not hold the
    # interpreter lock while another thread does: the reference goes only with the adapter's
    # deferred releases, taken with the lock.
    # (the lock held here, held there, the count after the deletion, after the releases), the counts
    # against the one before the indicator took its reference.
    progress = Steps([])
    assert Z7API._progress_released_off_lock(Z7API.Z7Adapter(), progress) == (True, False, 1, 0)


@pytest.mark.parametrize("value, error", [
    (Z7.Progress(), None), (None, None),
    (object(), "Progress must be an instance of Z7.Progress."),
    ("x", "Progress must be an instance of Z7.Progress."),
])
def test_the_progress_attribute_takes_a_progress_or_none(value, error):
    z7 = Z7.Z7()
    if error:
        with pytest.raises(TypeError, match=error):
            z7.progress = value
    else:
        z7.progress = value
        assert z7.progress is value


# --- The break callback

STOP_WITHIN = 1.5


@pytest.mark.parametrize("answer, stops", [
    (0, True), (False, True), (1, False), (None, False), ("0", False), (RuntimeError("x"), False),
])
def test_the_break_callback_stops_a_held_command(scripted_server, answer, stops):
    hold = Hold(timeout=STOP_WITHIN + 1.5)
    server = scripted_server({"hold": hold})
    z7 = connect(server, exception_level=0)
    calls = []

    def callback():
        calls.append(time.monotonic())
        if isinstance(answer, BaseException):
            raise answer
        return answer

    z7.setbreak(callback)
    if not stops:
        threading.Timer(1.0, hold.release).start()
    z7.run("hold")
    assert calls
    if stops:
        # From the question that answered the stop (the first), not from the command's start.
        assert time.monotonic() - calls[0] < STOP_WITHIN
        assert z7.connected() is False
    else:
        assert hold.outcome == "released"
        assert z7.connected() is True


def test_setbreak_before_connect_installs_nothing(scripted_server):
    hold = Hold(timeout=3)
    server = scripted_server({"hold": hold})
    z7 = Z7.Z7(exception_level=0)
    z7.port = server.address
    assert z7.setbreak(lambda: 0) is None
    z7.connect()
    threading.Timer(0.5, hold.release).start()
    z7.run("hold")
    assert hold.outcome == "released"


def test_setbreak_refuses_what_is_not_callable():
    with pytest.raises(TypeError, match="parameter must be callable"):
        Z7.Z7().setbreak("stop")


def test_setbreak_from_inside_the_break_callback_takes_effect(scripted_server):
    hold = Hold(timeout=4)
    server = scripted_server({"hold": hold})
    z7 = connect(server, exception_level=0)
    seen = []

    def second():
        seen.append("second")
        return 0

    def first():
        seen.append("first")
        z7.setbreak(second)
        gc.collect()
        return 1

    z7.setbreak(first)
    z7.run("hold")
    assert seen[0] == "first" and "second" in seen
    assert hold.wait_ended(3) and hold.outcome == "client closed"
