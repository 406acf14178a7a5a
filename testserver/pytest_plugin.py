"""pytest glue: a factory fixture for in-process servers, and the transcripts of those servers added to
the report of a failing test. A suite uses it from its conftest.py:

    from testserver.pytest_plugin import scripted_server, pytest_runtest_makereport  # noqa: F401
"""

import pytest

from .server import TestServer


@pytest.fixture
def scripted_server(request):
    """Factory: scripted_server(handlers, **options) -> a started TestServer, stopped after the test;
    a handler failure or malformed client input then fails the test with the transcript."""
    made = []
    request.node._testservers = made

    def make(handlers=None, **options):
        server = TestServer(handlers, **options).start()
        made.append(server)
        return server

    yield make
    for server in made:
        server.stop()
    for server in made:
        server.check()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for i, server in enumerate(getattr(item, "_testservers", ()), 1):
            report.sections.append(("testserver %d transcript" % i, server.transcript()))
