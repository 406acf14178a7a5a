"""Forms as Z7.Spec dicts: parse_spec and format_spec over the built-in definitions, define_spec, the
refusals, and forms that come from the server as tagged records or go to it as input."""

import warnings

import pytest
import Z7

from adapter_support import connect
from testserver import dialogue, modulesupport, scenarios

# (form type, form text as format_spec writes it). Each parses into a Spec whose list fields are lists of
# str and whose other fields are str, and formats back to the same text.
ROUND_TRIP = [
    pytest.param("client", "Client:\tws1\n\nRoot:\t/tmp/ws1\n\nOptions:\tnoallwrite noclobber\n\n"
                 "View:\n\t//depot/... //ws1/...\n\t## own line\n\t\"//depot/a b/...\" \"//ws1/a b/...\" "
                 "## trailing\n", {"View": list, "Root": str, "Options": str}, id="client"),
    pytest.param("change", "Change:\tnew\n\nDescription:\n\tfirst line\n\tsecond line\n\n"
                 "Files:\n\t//depot/a.c\n\t//depot/b.c\n", {"Description": str, "Files": list}, id="change"),
    pytest.param("user", "User:\tme\n\nEmail:\tme@host\n\nFullName:\tMy Name\n\nReviews:\n\t//depot/...\n",
                 {"Reviews": list, "Email": str}, id="user"),
    pytest.param("job", "Job:\tjob1\n\nStatus:\topen\n\nUser:\tme\n\nDescription:\n\tbroken\n",
                 {"Status": str}, id="job"),
    pytest.param("typemap", "TypeMap:\n\tbinary //....gif\n\ttext //....txt\n", {"TypeMap": list}, id="typemap"),
    pytest.param("stream", "Stream:\t//s/main\n\nParent:\tnone\n\nType:\tmainline\n\n"
                 "Paths:\n\tshare ...\n\timport x/... //other/x/...\n", {"Paths": list}, id="stream"),
]


@pytest.mark.parametrize("kind, text, types", ROUND_TRIP)
def test_a_form_parses_into_a_spec_and_formats_back_byte_for_byte(kind, text, types):
    z7 = Z7.Z7()
    spec = z7.parse_spec(kind, text)
    assert isinstance(spec, Z7.Spec)
    for name, expected in types.items():
        assert isinstance(spec[name], expected), name
        if expected is list:
            assert all(isinstance(item, str) for item in spec[name])
    assert z7.format_spec(kind, spec) == text
    assert z7.parse_spec(kind, z7.format_spec(kind, spec)) == spec


def test_comments_are_list_items_or_trail_their_entry():
    z7 = Z7.Z7()
    spec = z7.parse_spec("client", ROUND_TRIP[0].values[1])
    assert spec["View"] == ["//depot/... //ws1/...", "## own line",
                            "\"//depot/a b/...\" \"//ws1/a b/...\" ## trailing"]
    assert spec.fields["view"] == "View" and spec.fields["root"] == "Root"


def test_each_form_has_a_field_map_of_its_own_in_the_encoding_of_its_making():
    z7 = Z7.Z7()
    text = "Client:\tws1\n\nRoot:\t/r\n"
    first, second = z7.parse_spec("client", text), z7.parse_spec("client", text)
    first.fields["extra"] = "Extra"
    del second.fields["root"]
    third = z7.parse_spec("client", text)
    assert "extra" not in second.fields and first.fields["root"] == "Root"
    assert third.fields == Z7.Z7().parse_spec("client", text).fields and len(third.fields) == 19
    z7.encoding = "raw"
    raw = z7.parse_spec("client", text)
    assert raw.fields["client"] == b"Client" and raw == {"Client": "ws1", "Root": "/r"}
    assert third.fields["client"] == "Client"
    z7.encoding = ""
    assert z7.parse_spec("client", text).fields["client"] == "Client"
    # The map can be replaced like any attribute, and a form takes other attributes too.
    third.fields, third.note = {"a": "A"}, 1
    assert (third.fields, third.note) == ({"a": "A"}, 1)


def test_a_spec_made_while_another_form_is_parsed_leaves_both_right(monkeypatch):
    z7 = Z7.Z7()
    inner = []

    class Nested(Z7.Spec):
        def __init__(self, fields=None):
            super().__init__(fields)
            # Making the first form parses another form type, with a definition of its own.
            if not inner:
                inner.append(None)
                inner[0] = z7.parse_spec("job", "Job:\tj1\n\nStatus:\topen\n")

    monkeypatch.setattr(Z7, "Spec", Nested)
    spec = z7.parse_spec("client", "Client:\tws1\n\nView:\n\t//d/... //ws1/...\n")
    assert spec == {"Client": "ws1", "View": ["//d/... //ws1/..."]} and spec.fields["view"] == "View"
    assert inner[0] == {"Job": "j1", "Status": "open"} and "client" not in inner[0].fields


def test_every_built_in_definition_parses_and_a_disconnect_restores_them(scripted_server):
    server = scripted_server({})
    z7 = connect(server)
    kinds = ["branch", "change", "client", "depot", "group", "hotfiles", "job", "label", "ldap", "protect",
             "remote", "repo", "server", "spec", "stream", "triggers", "typemap", "user"]
    for kind in kinds:
        assert isinstance(z7.format_spec(kind, {}), str), kind
    assert z7.define_spec("client", "Name;code:1;;") is True
    assert z7.parse_spec("client", "Name:\tx\n") == {"Name": "x"}
    z7.disconnect()
    assert z7.parse_spec("client", "Client:\tx\n") == {"Client": "x"}


def test_a_refused_form_leaves_the_spec_untouched(monkeypatch):
    made = []

    class Recording(Z7.Spec):
        def __init__(self, fields=None):
            super().__init__(fields)
            made.append(self)

    monkeypatch.setattr(Z7, "Spec", Recording)
    z7 = Z7.Z7(exception_level=0)
    assert z7.parse_spec("client", "Client:\tws1\n\nRoot:\t/r\n\nNoSuchField:\tx\n") is False
    assert made and made[-1] == {}
    # A line with fewer words than the field's definition is kept as it came: the dict takes any line.
    assert z7.parse_spec("client", "Client:\tws1\n\nView:\n\t//depot/...\n")["View"] == ["//depot/..."]


@pytest.mark.parametrize("level, call, expected", [
    (0, "parse", False), (0, "format", False), (1, "parse", None), (2, "format", None),
])
def test_an_unknown_form_type(level, call, expected):
    z7 = Z7.Z7(exception_level=level)
    run = (lambda: z7.parse_spec("x", "A:\tb\n")) if call == "parse" else (lambda: z7.format_spec("x", {}))
    if level == 0:
        assert run() is expected
    else:
        with pytest.raises(Z7.Z7Exception, match="No spec definition for x objects."):
            run()


def test_format_spec_takes_only_a_dict():
    with pytest.raises(TypeError, match="Second argument needs to be a dictionary"):
        Z7.Z7().format_spec("client", [("Client", "x")])


@pytest.mark.parametrize("value, message", [
    ({"Client": "ws", "Root": 7}, "value is not of type String"),
    ({"Client": "ws", "View": 7}, "value is not of type String or List"),
    ({"Client": "ws", "View": ["//a/... //ws/...", 7]}, "value is not of type String"),
])
def test_a_value_of_the_wrong_type_warns_with_category_type_error(value, message):
    z7 = Z7.Z7()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        text = z7.format_spec("client", value)
    assert [(w.category, str(w.message)) for w in caught] == [
        (TypeError, "PythonSpecData::GetLine: " + message)]
    # The field reads as empty; the others are written.
    assert "Client:\tws" in text
    # TypeError is no Warning subclass: a filter on warnings leaves it alone, one naming TypeError turns
    # it into the error format_spec raises.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("error")
        warnings.simplefilter("always", TypeError)
        assert z7.format_spec("client", value) == text
    assert len(caught) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error", TypeError)
        with pytest.raises(TypeError, match=message):
            z7.format_spec("client", value)


# --- Forms from and to the server

CLIENT_DEF = "Client;code:301;rq;ro;len:32;;Root;code:307;rq;type:line;len:64;;View;code:311;type:wlist;words:2;len:64;;"


def form_record(data, **extra):
    pairs = [("specdef", CLIENT_DEF), ("data", data)] + list(extra.items())
    return lambda cmd: cmd.send("client-FstatInfo", *pairs)


def test_a_form_record_becomes_a_spec_with_its_extra_tags(scripted_server):
    server = scripted_server({"client": form_record("Client:\tws\n\nRoot:\t/r\n\nView:\n\t//d/... //ws/...\n",
                                                     extraTag0="Host", extraTagType0="word", Host="h1")})
    z7 = connect(server)
    [spec] = z7.run("client", "-o")
    assert isinstance(spec, Z7.Spec)
    assert spec == {"Client": "ws", "Root": "/r", "View": ["//d/... //ws/..."], "Host": "h1"}
    # The server's definition now formats this command's forms.
    assert z7.format_spec("client", spec).startswith("Client:\tws\n")


def test_a_form_record_gives_the_spec_z7_spec_makes_and_calls_a_changed_spec(scripted_server, monkeypatch):
    server = scripted_server({"client": form_record("Client:\tws\n\nRoot:\t/r\n")})
    z7 = connect(server)
    [spec] = z7.run("client", "-o")
    made = Z7.Spec(spec._fieldmap)
    assert type(spec) is Z7.Spec and vars(spec) == vars(made) == {}
    assert spec.fields == made.fields == {"client": "Client", "root": "Root", "view": "View"}
    assert z7.parse_spec("client", "Client:\tx\n")._fieldmap["client"] == "Client"
    # The package's Spec is made without a call of the class only while it is as the package made it.
    calls = []
    original = Z7.Spec.__init__

    def counted(self, fieldmap=None):
        calls.append("init")
        original(self, fieldmap)

    monkeypatch.setattr(Z7.Spec, "__init__", counted)
    assert z7.run("client", "-o") == [spec] and z7.parse_spec("client", "Client:\tx\n") == {"Client": "x"}
    assert calls == ["init", "init"]
    monkeypatch.undo()
    monkeypatch.setattr(Z7.Spec, "__new__", lambda cls, *args: calls.append("new") or dict.__new__(cls))
    [again] = z7.run("client", "-o")
    assert again == spec and again.fields == spec.fields and calls[2:] == ["new"]
    monkeypatch.undo()
    assert z7.run("client", "-o") == [spec] and calls[3:] == []


def test_a_form_record_reaches_the_spec_as_its_fields_written_and_read_back(scripted_server):
    # The fields come in the definition's order, a field written even without a value reads as
    # empty, and a trailing comment is written back with its usual marker.
    definition = "Client;code:1;;Root;type:line;;Notes;type:text;opt:default;;View;type:wlist;fmt:C;;"
    data = "Root:\t/r\n\nClient:\tws\n\nView:\n\t//a/... //ws/... #### odd\n"
    server = scripted_server({"client": lambda cmd: cmd.send("client-FstatInfo", ("specdef", definition),
                                                              ("data", data))})
    z7 = connect(server)
    [spec] = z7.run("client", "-o")
    assert list(spec.items()) == [("Client", "ws"), ("Root", "/r"), ("Notes", ""),
                                  ("View", ["//a/... //ws/... ## odd"])]


def test_prebuilt_client_forms_become_specs_of_their_fields_and_format_back_to_their_text(scripted_server):
    sc = scenarios.get("tagged-records")
    server = scripted_server(sc.handlers, server_vars=sc.server_vars, default=sc.default)
    z7 = connect(server, tagged=1)
    specs = z7.run("forms", "40")
    assert all(isinstance(spec, Z7.Spec) for spec in specs)
    assert specs == modulesupport.client_forms(40)
    records = modulesupport.client_form_records(40)
    assert [z7.format_spec("forms", spec) for spec in specs] == [r["data"] for r in records]


def test_a_form_record_that_does_not_parse_gives_an_error_and_no_output(scripted_server):
    server = scripted_server({"client": form_record("Client:\tws\n\nBogus:\tx\n")})
    z7 = connect(server, exception_level=0)
    assert z7.run("client", "-o") == []
    assert len(z7.errors) == 1


def test_form_values_stay_str_under_the_raw_encoding(scripted_server):
    server = scripted_server({"client": form_record("Client:\tws\n\nRoot:\t/r\n", extraTag0="Host", Host="h")})
    z7 = connect(server, encoding="raw")
    [spec] = z7.run("client", "-o")
    assert spec["Root"] == "/r" and spec["Host"] == b"h"


def test_a_dict_given_as_input_is_sent_as_form_text(scripted_server):
    sent = []

    def ask(cmd):
        sent.append(dialogue.input_data(cmd, specdef=CLIENT_DEF))

    server = scripted_server({"client": ask})
    z7 = connect(server)
    z7.input = {"Client": "ws", "Root": "/r", "View": ["//d/... //ws/..."]}
    z7.run("client", "-i")
    assert sent == ["Client:\tws\n\nRoot:\t/r\n\nView:\n\t//d/... //ws/...\n"]
