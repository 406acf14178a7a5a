#!/usr/bin/env python3
"""Fails when a source includes a project header outside its folder's allowed set.

Every library has the repository root on its include path, so a header of a higher layer compiles
from a lower one and nothing in the build stops it; this check does. It reads every quoted #include of
every C and C++ source under the checked folders, resolves it the way the compiler would (beside the
including file first, then from the root) and reports each one that reaches outside the allowed set as
"file:line: ..." with exit status 1.

The layers live in LAYERS below. python/ (its adapter/ too) and script/ may also use a few lower
headers; those are listed in their README.md under the heading "## Lower headers it may include",
one "- `path`" line each (a path ending in "/" allows a whole folder), and read from there so the list
has one source. The inner folders of script/ are layers of their own and share script/'s list.

Usage: check-includes.py [--root DIR]
"""

import argparse
import os
import re
import sys

# Folder (relative to the root, most specific first wins) -> folders it may include besides itself.
# Folders absent here are not checked (bench/ and examples/ may use anything; testserver/ is Python).
LAYERS = {
    "platform": [],
    "support": ["platform"],
    "files": ["support", "platform"],
    "net": ["support", "platform"],
    "client": ["net", "files", "support", "platform"],
    "python": ["client/api"],
    # The adapter lies under the module and its types: of the rest of python/ it sees only the
    # compatibility and version headers, never the module's own (module.cc, personal, types/).
    "python/adapter": ["client/api", "python/compat.h", "python/version.h"],
    # The top of script/: the library set-up and the extensions, over everything below.
    "script": ["client/api"],
    # The Lua binding helper is a library of its own over the Lua C API and knows nothing else.
    "script/luabind": [],
    # The engine: one state and its runs, over the helper; what the layers above add to a state
    # reaches it through the installed library set-up.
    "script/engine": ["script/luabind", "script/testing", "client/api"],
    # Test helpers over the engine alone, for the tests of every inner folder.
    "script/testing": ["script/engine", "script/luabind", "client/api"],
    # The binding classes and the Lua modules, each over the engine.
    "script/bindings": ["script/engine", "script/luabind", "script/testing", "client/api"],
    "script/modules": ["script/engine", "script/luabind", "script/testing"],
    # The Z7 object, over the bindings and the modules.
    "script/z7": ["script/bindings", "script/modules", "script/engine", "script/luabind",
                  "script/testing", "client/api"],
}

# Folder whose README lists the lower headers -> the layers that may include them.
README_LISTS = {
    "python": ("python", "python/adapter"),
    "script": ("script", "script/engine", "script/testing", "script/bindings", "script/modules",
               "script/z7"),
}
README_HEADING = "## Lower headers it may include"

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".def")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_readme_list(root, folder):
    """The "- `path`" entries under README_HEADING in folder/README.md; [] when there is none."""
    path = os.path.join(root, folder, "README.md")
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    entries = []
    inside = False
    for line in lines:
        if line.startswith("#"):
            inside = line.strip() == README_HEADING
            continue
        if inside:
            m = re.match(r"^\s*[-*]\s+`([^`]+)`", line)
            if m:
                entries.append(m.group(1))
    return entries


def under(path, prefix):
    """Whether the root-relative path lies in folder prefix, or is the file prefix itself."""
    prefix = prefix.rstrip("/")
    return path == prefix or path.startswith(prefix + "/")


def owning_layer(rel):
    """The most specific folder of LAYERS that holds rel, or None."""
    best = None
    for folder in LAYERS:
        if under(rel, folder) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def allowed_set(root):
    """Folder -> list of allowed prefixes (folders or single headers), itself first."""
    allowed = {}
    for folder, below in LAYERS.items():
        allowed[folder] = [folder + "/"] + [b if b.endswith(".h") else b + "/" for b in below]
    for folder, layers in README_LISTS.items():
        listed = read_readme_list(root, folder)
        for layer in layers:
            allowed[layer] += listed
    return allowed


def resolve(root, including, target):
    """The root-relative path the compiler would open for #include "target", or None when the target
    is not a file of the tree (a system or dependency header, or a generated one)."""
    beside = os.path.normpath(os.path.join(os.path.dirname(os.path.join(root, including)), target))
    if os.path.isfile(beside):
        rel = os.path.relpath(beside, root)
        return None if rel.startswith("..") else rel.replace(os.sep, "/")
    rel = os.path.normpath(target).replace(os.sep, "/")
    if rel.startswith(".."):
        return None
    first = rel.split("/")[0]
    # A header named from the root that does not exist yet still names its layer.
    if os.path.isfile(os.path.join(root, rel)) or os.path.isdir(os.path.join(root, first)):
        return rel
    return None


def sources(root):
    for folder in sorted({f.split("/")[0] for f in LAYERS}):
        top = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames[:] = sorted(d for d in dirnames if d != "testdata")
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def check(root):
    """Every violation as "file:line: text", in file order."""
    allowed = allowed_set(root)
    problems = []
    for rel in sources(root):
        layer = owning_layer(rel)
        if layer is None:
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, rel, m.group(1))
                if target is None:
                    continue
                if any(under(target, a) for a in allowed[layer]):
                    continue
                problems.append(f'{rel}:{number}: {layer}/ may not include "{m.group(1)}" '
                                f'(allowed: {", ".join(allowed[layer])})')
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args(argv)
    problems = check(os.path.abspath(args.root))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) outside the allowed layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
