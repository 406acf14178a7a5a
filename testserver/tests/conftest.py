"""Fixtures of the test server's own tests."""

import os

import pytest

from testserver.pytest_plugin import pytest_runtest_makereport, scripted_server  # noqa: F401

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def repo_root():
    return REPO_ROOT
