"""Where the adapter's diagnostics go: the logger object's methods by level, or standard error, and
nothing at debug level 0."""

import pytest

from adapter_support import connect

EXECUTING = '[Z7] Executing "z7 go"'


class Log:
    def __init__(self):
        self.records = []

    def _add(self, level, text):
        self.records.append((level, text))

    def debug(self, text):
        self._add("debug", text)

    def info(self, text):
        self._add("info", text)

    def warning(self, text):
        self._add("warning", text)

    def error(self, text):
        self._add("error", text)

    def critical(self, text):
        self._add("critical", text)


def go(cmd):
    cmd.message("note %n%", "info", n="1")
    cmd.message("careful %n%", "warning", n="2")
    cmd.message("broken %n%", "failed", n="3")
    cmd.send("client-OutputInfo", data="text", level="1")


FILED = [("info", "note 1"), ("warning", "careful 2"), ("error", "broken 3")]
USER_STEPS = [("debug", "[Z7] Message()"), ("debug", "[Z7] OutputInfo()"), ("debug", "[Z7] SetInput()"),
              ("debug", "[Z7] Cleaning up saved input")]
DETAIL = [("debug", "... [info] note 1"), ("debug", "... [warning] careful 2"), ("debug", "... [1] text")]


# (debug level, records that must be there, records that must not)
LEVELS = [
    pytest.param(0, [], None, id="level-0-silent"),
    pytest.param(1, [("info", EXECUTING)] + FILED, USER_STEPS + DETAIL, id="level-1-adapter-steps"),
    pytest.param(2, [("info", EXECUTING)] + FILED + USER_STEPS, DETAIL, id="level-2-user-steps"),
    pytest.param(3, [("info", EXECUTING)] + FILED + USER_STEPS + DETAIL, [], id="level-3-detail"),
]


@pytest.mark.parametrize("level, present, absent", LEVELS)
def test_logger_by_debug_level(scripted_server, capfd, level, present, absent):
    server = scripted_server({"go": go})
    log = Log()
    z7 = connect(server, exception_level=0, logger=log, debug=level)
    z7.input = "unused"
    assert z7.run("go") == ["note 1", "text"]
    if absent is None:
        assert log.records == []
    for record in present:
        assert record in log.records
    for record in absent or []:
        assert record not in log.records
    # With a logger object nothing goes to standard error.
    assert capfd.readouterr().err == ""


def test_logger_that_raises_leaves_the_result_alone(scripted_server, capfd):
    class Raising(Log):
        def info(self, text):
            raise RuntimeError("no")

    server = scripted_server({"go": go})
    log = Raising()
    z7 = connect(server, exception_level=0, logger=log, debug=1)
    assert z7.run("go") == ["note 1", "text"]
    assert z7.errors == ["broken 3"]
    err = capfd.readouterr().err.splitlines()
    assert "Failed to call info on logger with (%s)" % EXECUTING in err
    assert "Failed to call info on logger with (note 1)" in err
    # The other levels still reach the logger.
    assert ("warning", "careful 2") in log.records


def test_without_logger_diagnostics_go_to_standard_error_one_per_line(scripted_server, capfd):
    server = scripted_server({"go": go})
    z7 = connect(server, exception_level=0, debug=1)
    assert z7.run("go") == ["note 1", "text"]
    err = capfd.readouterr().err.splitlines()
    for line in [EXECUTING, "note 1", "careful 2", "broken 3"]:
        assert line in err
    assert "[Z7] Message()" not in err


def test_output_stat_logs_the_conversion_it_makes(scripted_server):
    # A plain record becomes a dict, a form a Z7.Spec; each logs its own conversion and no other.
    definition = "Client;code:1;;Root;type:line;;"

    def records(cmd):
        cmd.send("client-FstatInfo", ("depotFile", "//d/f"))
        cmd.send("client-FstatInfo", ("specdef", definition), ("data", "Client:\tws\n\nRoot:\t/r\n"))

    server = scripted_server({"go": records})
    log = Log()
    z7 = connect(server, exception_level=0, logger=log, debug=2)
    out = z7.run("go")
    assert [type(o).__name__ for o in out] == ["dict", "Spec"]
    steps = [text for level, text in log.records if text.startswith("[Z7] OutputStat() - Converting")]
    assert steps == ["[Z7] OutputStat() - Converting to dict",
                     "[Z7] OutputStat() - Converting to Z7::Spec object"]
