"""pytest glue: a factory fixture for in-process servers, and the transcripts of those servers added to
the report of a failing test. A suite uses it from its conftest.py:

    from testserver.pytest_plugin import scripted_server, pytest_runtest_makereport  # noqa: F401
"""

import pytest

from .server import TestServer


@pytest.fixture
def scripted_server(request):
    """Factory: scripted_server(handlers, check=True, **options) -> a started TestServer, stopped after
    the test; a handler failure or malformed client input then fails the test with the transcript.
    check=False leaves that to the test, for tests of what the server does when a script fails."""
    made = []
    request.node._testservers = made
    unchecked = set()

    def make(handlers=None, check=True, **options):
        server = TestServer(handlers, **options).start()
        made.append(server)
        if not check:
            unchecked.add(id(server))
        return server

    yield make
    for server in made:
        server.stop()
    for server in made:
        if id(server) not in unchecked:
            server.check()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for i, server in enumerate(getattr(item, "_testservers", ()), 1):
            report.sections.append(("testserver %d transcript" % i, server.transcript()))
