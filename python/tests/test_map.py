"""Z7Map from Python: the lines as inserted (count, sides, whole lines, repr), reverse, translation in
both directions against a prefix rewrite written here, and join into the package's Map, including
every way the package's Map can be missing or broken."""

import sys

import pytest

import Z7
import Z7API

DEPOT_A = "//depot/a/..."
WS_A = "//ws/a/..."

# insert arguments -> (lhs, rhs, as_array, repr line) of the one entry they make.
INSERTS = [
    pytest.param(("//depot/a/... //ws/a/...",), DEPOT_A, WS_A, "//depot/a/... //ws/a/...",
                 "//depot/a/... //ws/a/...", id="include"),
    pytest.param(("-//depot/a/... //ws/a/...",), "-" + DEPOT_A, WS_A, "-//depot/a/... //ws/a/...",
                 "-//depot/a/... //ws/a/...", id="exclude"),
    pytest.param(("+//depot/a/... //ws/a/...",), "+" + DEPOT_A, WS_A, "+//depot/a/... //ws/a/...",
                 "+//depot/a/... //ws/a/...", id="overlay"),
    pytest.param(("&//depot/a/... //ws/a/...",), "&" + DEPOT_A, WS_A, "&//depot/a/... //ws/a/...",
                 "&//depot/a/... //ws/a/...", id="one-to-many"),
    # A quoted side keeps its blank and loses its quotes; lhs and as_array quote it again, the
    # opening quote before the marker; repr shows the sides unquoted.
    pytest.param(('"-//depot/a b/..." //ws/x/...',), '"-//depot/a b/..."', "//ws/x/...",
                 '"-//depot/a b/..." "//ws/x/..."', "-//depot/a b/... //ws/x/...", id="quoted-left"),
    pytest.param(('//depot/x/... "//ws/x y/..."',), "//depot/x/...", '"//ws/x y/..."',
                 '"//depot/x/..." "//ws/x y/..."', "//depot/x/... //ws/x y/...", id="quoted-right"),
    # A one-sided line copies its side, marker included, to the right.
    pytest.param(("-//depot/a/...",), "-" + DEPOT_A, "-" + DEPOT_A, "-//depot/a/... -//depot/a/...",
                 "-//depot/a/... -//depot/a/...", id="one-sided"),
    pytest.param(("//depot/a b/...", "//ws/x/..."), '"//depot/a b/..."', "//ws/x/...",
                 '"//depot/a b/..." "//ws/x/..."', "//depot/a b/... //ws/x/...", id="sides-blank"),
    pytest.param(("  +//depot/b/...", "//ws/b/..."), "+//depot/b/...", "//ws/b/...",
                 "+//depot/b/... //ws/b/...", "+//depot/b/... //ws/b/...", id="sides-marker-left"),
    pytest.param(("//depot/x/...", "-//ws/x/..."), "-//depot/x/...", "//ws/x/...",
                 "-//depot/x/... //ws/x/...", "-//depot/x/... //ws/x/...", id="sides-marker-right"),
    pytest.param(('"&//depot/q r/..."', '" //ws/q/..."'), '"&//depot/q r/..."', '" //ws/q/..."',
                 '"&//depot/q r/..." " //ws/q/..."', "&//depot/q r/...  //ws/q/...", id="sides-quoted"),
]


@pytest.mark.parametrize("args,lhs,rhs,line,shown", INSERTS)
@pytest.mark.parametrize("cls", [Z7API.Z7Map, Z7.Map])
def test_one_insert_is_listed_as_inserted(cls, args, lhs, rhs, line, shown):
    m = cls()
    assert m.insert(*args) is None
    assert m.count() == 1
    assert m.lhs() == [lhs]
    assert m.rhs() == [rhs]
    assert m.as_array() == [line]
    assert repr(m) == "Z7.Map object: \n\t" + shown + "\n"


def test_entries_keep_their_order_and_kinds_and_clear_empties_the_map():
    m = Z7.Map()
    assert repr(m) == "Z7.Map object: (empty)"
    lines = ["//depot/... //ws/...", "-//depot/secret/... //ws/secret/...", "+//extra/... //ws/...",
             "&//depot/doc/... //ws/doc2/..."]
    for line in lines:
        m.insert(line)
    # Exclusions and lines a later one overrides are all listed, in the order given.
    assert m.count() == 4 and m.as_array() == lines
    assert repr(m) == "Z7.Map object: \n" + "".join("\t%s\n" % line for line in lines)
    m.clear()
    assert m.count() == 0 and m.lhs() == [] and m.as_array() == [] and repr(m).endswith("(empty)")
    assert m.translate("//depot/x") is None


def test_reverse_swaps_the_sides_keeps_the_kinds_and_leaves_the_source():
    m = Z7.Map()
    m.insert("//depot/... //ws/...")
    m.insert("-//depot/secret/... //ws/hidden/...")
    m.insert("//depot/a b/...", "+//ws/c/...")
    r = m.reverse()
    assert type(r) is Z7API.Z7Map
    assert r.as_array() == ["//ws/... //depot/...", "-//ws/hidden/... //depot/secret/...",
                            '"+//ws/c/..." "//depot/a b/..."']
    assert m.as_array() == ["//depot/... //ws/...", "-//depot/secret/... //ws/hidden/...",
                            '"+//depot/a b/..." "//ws/c/..."']
    # The reversed map translates the way the original does backwards.
    assert r.translate("//ws/x/y") == m.translate("//ws/x/y", 0) == "//depot/x/y"
    assert r.translate("//ws/hidden/f") is None and m.translate("//depot/secret/f") is None


# Include-only views: left prefix -> right prefix (each written as "prefix..." in the map).
VIEWS = [
    [("//depot/main/", "//ws/main/")],
    [("//depot/main/", "//ws/m/"), ("//depot/rel/v1/", "//ws/v1/"), ("//other/", "//ws/o/x/")],
    [("//depot/a/", "//ws/short/"), ("//depot/b/long/name/", "//ws/b/")],
]
PATHS = ["//depot/main/f.c", "//depot/main/sub/g.h", "//depot/rel/v1/doc", "//depot/rel/v2/doc",
         "//other/x", "//depot/a/1", "//depot/b/long/name/z", "//depot/b/long/n", "//elsewhere/f",
         "//ws/main/f.c", "//ws/m/q", "//ws/v1/doc", "//ws/o/x/y", "//ws/short/k", "//ws/b/z", "//ws/x"]


def _rewrite(view, path, forward):
    """The expected translation: the one prefix that matches, rewritten; None when none does."""
    hits = [(dst + path[len(src):]) for src, dst in
            ((l, r) if forward else (r, l) for l, r in view) if path.startswith(src)]
    assert len(hits) <= 1
    return hits[0] if hits else None


@pytest.mark.parametrize("view", VIEWS)
def test_translate_both_ways_matches_a_prefix_rewrite(view):
    m = Z7API.Z7Map()
    for left, right in view:
        m.insert(left + "...", right + "...")
    checked = 0
    for path in PATHS:
        for flag, forward in ((1, True), (7, True), (0, False)):
            want = _rewrite(view, path, forward)
            assert m.translate(path, flag) == want, (path, flag)
            assert m.translate_array(path, flag) == (None if want is None else [want]), (path, flag)
            checked += want is not None
        assert m.translate(path) == _rewrite(view, path, True)
    assert checked >= 4


def test_translate_array_gives_every_target_of_a_one_to_many_line():
    m = Z7API.Z7Map()
    m.insert("//depot/a/... //ws/x/...")
    m.insert("&//depot/a/... //ws/y/...")
    assert sorted(m.translate_array("//depot/a/f")) == ["//ws/x/f", "//ws/y/f"]
    assert m.translate_array("//depot/b/f") is None
    # Non-ASCII paths travel as UTF-8 both ways.
    m.insert("//depot/é/... //ws/ü/...")
    assert m.translate("//depot/é/ß") == "//ws/ü/ß"
    assert m.translate("//ws/ü/ß", 0) == "//depot/é/ß"


def test_join_gives_a_package_map_that_composes_the_two():
    first = Z7API.Z7Map()
    first.insert("//depot/... //ws/...")
    first.insert("-//depot/secret/... //ws/secret/...")
    second = Z7.Map()
    second.insert("//ws/src/... /home/me/src/...")
    joined = Z7API.Z7Map.join(first, second)
    assert type(joined) is Z7.Map
    assert joined.translate("//depot/src/a.c") == "/home/me/src/a.c"
    assert joined.translate("/home/me/src/a.c", 0) == "//depot/src/a.c"
    assert joined.translate("//depot/secret/a") is None and joined.translate("//depot/doc/a") is None
    assert joined.count() == len(joined.as_array()) >= 1
    # The sources are unchanged, and a map joined with itself is fine.
    assert first.count() == 2 and second.count() == 1
    assert Z7.Map.join(second, second).count() == 0


class _NotAMap:
    pass


def _raising_map():
    raise RuntimeError("Map() broke")


@pytest.mark.parametrize("replace,error,match,printed", [
    pytest.param(None, AttributeError, "Could not find class Z7.Map", True, id="no-Map"),
    pytest.param(_raising_map, RuntimeError, "Map\\(\\) broke", False, id="Map-raises"),
    pytest.param(_NotAMap, TypeError, "not a Z7API.Z7Map", False, id="not-a-Z7Map"),
])
def test_join_fails_soundly_without_a_working_package_map(monkeypatch, capsys, replace, error, match,
                                                          printed):
    if replace is None:
        monkeypatch.delattr(Z7, "Map")
    else:
        monkeypatch.setattr(Z7, "Map", replace)
    a, b = Z7API.Z7Map(), Z7API.Z7Map()
    with pytest.raises(error, match=match):
        Z7API.Z7Map.join(a, b)
    assert capsys.readouterr().out == ("Could not find class Z7.Map\n" if printed else "")


def test_join_fails_soundly_when_the_package_cannot_be_imported(monkeypatch):
    monkeypatch.setitem(sys.modules, "Z7", None)
    with pytest.raises(ImportError):
        Z7API.Z7Map.join(Z7API.Z7Map(), Z7API.Z7Map())


@pytest.mark.parametrize("call", [
    lambda m: m.insert(),
    lambda m: m.insert(1),
    lambda m: m.insert(b"//a/... //b/..."),
    lambda m: m.insert("//a/...", 2),
    lambda m: m.insert("a", "b", "c"),
    lambda m: m.translate(None),
    lambda m: m.translate(b"//a/x"),
    lambda m: m.translate("//a/x", "1"),
    lambda m: m.translate_array(3),
    lambda m: Z7API.Z7Map.join(m, "//a/..."),
    lambda m: Z7API.Z7Map.join(m),
])
def test_wrong_arguments_raise_type_error_and_change_nothing(call):
    m = Z7API.Z7Map()
    m.insert("//a/... //b/...")
    with pytest.raises(TypeError):
        call(m)
    assert m.as_array() == ["//a/... //b/..."]


def test_an_embedded_nul_is_refused_not_cut():
    m = Z7API.Z7Map()
    with pytest.raises(ValueError):
        m.insert("//a/...\0x //b/...")
    with pytest.raises(ValueError):
        m.translate("//a/\0")
    assert m.count() == 0
