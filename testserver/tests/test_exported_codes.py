"""The messages the client recognises by code must reach it with the client's own codes: the server's
constants are compared with the records of the client's catalog sources, read as text (the server
imports nothing of the client), and with what the server really puts on the wire."""

import ast
import os
import re

import pytest

from testserver import session
from testserver.tests.miniclient import MiniClient

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# const ErrorId MsgGroup::Name = {0x..., "text" "more text"};
RECORD = re.compile(r'const\s+ErrorId\s+(\w+::\w+)\s*=\s*\{\s*(0x[0-9A-Fa-f]+)\s*,\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\}\s*;',
                    re.S)
LITERAL = re.compile(r'"(?:[^"\\]|\\.)*"')


def catalog_records(*sources):
    """{"MsgGroup::Name": (code, text)} of the named sources under support/messages."""
    out = {}
    for name in sources:
        with open(os.path.join(REPO_ROOT, "support", "messages", name), encoding="utf-8") as f:
            text = f.read()
        for m in RECORD.finditer(text):
            # The literals use only the escapes C and Python share (\n, \", \\).
            value = "".join(ast.literal_eval(lit) for lit in LITERAL.findall(m.group(3)))
            out[m.group(1)] = (int(m.group(2), 16), value)
    return out


def test_the_catalog_reader_reads_concatenated_literals_and_escapes():
    records = catalog_records("msgssl.cc")
    code, text = records["MsgSsl::HostKeyUnknown"]
    assert code == 0x33260C30
    assert text.startswith("The authenticity of '%host%' can't be established,\nthis may be")
    assert text.endswith("use the '%cmd%' command.]")


EXPORTED = [
    ("MsgClient::UnknownCommand", "UNKNOWN_COMMAND_CODE", "UNKNOWN_COMMAND"),
    ("MsgSsl::HostKeyUnknown", "HOST_KEY_UNKNOWN_CODE", "HOST_KEY_UNKNOWN"),
]


@pytest.mark.parametrize("record,code_name,text_name", EXPORTED)
def test_exported_codes_and_texts_equal_the_client_catalog(record, code_name, text_name):
    records = catalog_records("msgclient.cc", "msgssl.cc")
    assert record in records, "no record %s in the client's catalog" % record
    code, text = records[record]
    assert getattr(session, code_name) == code, "%s differs from %s" % (code_name, record)
    assert getattr(session, text_name) == text, "%s differs from %s" % (text_name, record)


def test_a_command_the_table_lacks_gets_the_exported_unknown_command_code(scripted_server):
    server = scripted_server({})
    c = MiniClient(server.port)
    c.send_protocol()
    c.send("user-nonesuch")
    c.expect("protocol")
    msg = c.expect("client-Message")
    assert int(msg.get("code0")) == session.UNKNOWN_COMMAND_CODE
    assert msg.get("fmt0") == session.UNKNOWN_COMMAND
    c.expect("release")
    c.send("release2")
    assert c.wait_eof()
