#!/usr/bin/env python3
"""Tests of check-includes.py on small trees written to a temporary directory: each case adds one
include to a tree that passes and says whether the check must fail, and on which line."""

import importlib.util
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check-includes.py")
spec = importlib.util.spec_from_file_location("check_includes", SCRIPT)
check_includes = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_includes)

# A tree in which every layer has one header and one source, and every include is allowed.
BASE = {
    "platform/host.h": "#pragma once\n",
    "support/strbuf.h": '#pragma once\n#include "platform/host.h"\n',
    "support/error.h": "#pragma once\n",
    "support/tunables.h": "#pragma once\n",
    "files/filesys.h": '#pragma once\n#include "support/strbuf.h"\n',
    "files/map/viewmap.h": "#pragma once\n",
    "files/diff/diff.h": "#pragma once\n",
    "net/keepalive.h": "#pragma once\n",
    "net/rpc/rpc.h": '#pragma once\n#include "net/keepalive.h"\n#include "support/error.h"\n',
    "client/api/clientapi.h": '#pragma once\n#include "net/rpc/rpc.h"\n#include "files/filesys.h"\n',
    "client/client.cc": '#include "client/api/clientapi.h"\n#include <net/if.h>\n',
    "python/module.cc": '#include "client/api/clientapi.h"\n#include "support/error.h"\n',
    "python/README.md": textwrap.dedent("""\
        # python

        ## Lower headers it may include

        - `support/error.h`: `Error`
        - `files/map/`: the view map

        ## Next
        - `support/tunables.h` is not in the list: it sits under another heading
        """),
    "script/README.md": "# script\n",
    "script/luabind/luaref.h": '#pragma once\n#include <lua.hpp>\n',
    "script/engine/engine.h": '#pragma once\n#include "script/luabind/luaref.h"\n',
    "script/engine/engine.cc": '#include "script/engine/engine.h"\n#include "client/api/clientapi.h"\n',
    "script/testing/fixture.h": '#pragma once\n#include "script/engine/engine.h"\n',
    "script/bindings/binding.h": '#pragma once\n#include "script/engine/engine.h"\n#include "script/luabind/luaref.h"\n',
    "script/bindings/binding_test.cc": '#include "script/bindings/binding.h"\n#include "script/testing/fixture.h"\n',
    "script/modules/m/m.h": '#pragma once\n#include "script/engine/engine.h"\n',
    "script/z7/z7.h": '#pragma once\n#include "script/bindings/binding.h"\n#include "script/modules/m/m.h"\n',
    "script/librarysetup.cc": ('#include "script/z7/z7.h"\n#include "script/bindings/binding.h"\n'
                               '#include "script/modules/m/m.h"\n#include "script/engine/engine.h"\n'),
    "bench/x_bench.cc": '#include "client/api/clientapi.h"\n#include "net/rpc/rpc.h"\n',
    "files/x.cc": '#include "x.h"\n#include "blake3.h"\n',  # a missing local header and a dependency's
}

# (name, file to add, its text, the offending "file:line" or None when the tree must pass)
CASES = [
    ("support includes files", "support/a.cc", '#include "support/strbuf.h"\n#include "files/filesys.h"\n',
     "support/a.cc:2"),
    ("platform includes support", "platform/a.h", '#pragma once\n#include "support/error.h"\n', "platform/a.h:2"),
    ("net includes files (siblings)", "net/rpc/a.cc", '#include "files/filesys.h"\n', "net/rpc/a.cc:1"),
    ("files includes net (siblings)", "files/a.cc", '// x\n\n#include "net/keepalive.h"\n', "files/a.cc:3"),
    ("net test includes client", "net/a_test.cc", '#include "client/api/clientapi.h"\n', "net/a_test.cc:1"),
    ("support test helper includes net", "support/testing/h.h", '#include "net/keepalive.h"\n',
     "support/testing/h.h:1"),
    ("relative path out of the folder", "support/a.cc", '#include "../files/filesys.h"\n', "support/a.cc:1"),
    ("spaced directive", "support/a.cc", '  #  include   "net/keepalive.h"\n', "support/a.cc:1"),
    ("client reaches python", "client/a.cc", '#include "python/module.h"\n', "client/a.cc:1"),
    ("python includes a client internal", "python/a.cc", '#include "client/client.h"\n', "python/a.cc:1"),
    ("python includes a lower header not listed", "python/a.cc", '#include "support/tunables.h"\n',
     "python/a.cc:1"),
    ("python adapter includes the module's header", "python/adapter/a.cc", '#include "python/module.h"\n',
     "python/adapter/a.cc:1"),
    ("python adapter includes a type object", "python/adapter/a.cc",
     '#include "python/compat.h"\n#include "python/types/z7map.h"\n', "python/adapter/a.cc:2"),
    ("python adapter includes a lower header not listed", "python/adapter/a.cc",
     '#include "support/tunables.h"\n', "python/adapter/a.cc:1"),
    ("script has no list: lower header refused", "script/a.cc", '#include "support/error.h"\n', "script/a.cc:1"),
    ("luabind includes the client", "script/luabind/a.cc", '#include "client/api/clientapi.h"\n',
     "script/luabind/a.cc:1"),
    ("luabind includes the rest of script", "script/luabind/a.cc", '#include "script/engine/engine.h"\n',
     "script/luabind/a.cc:1"),
    # script/'s inner layers: luabind <- engine <- bindings, modules <- z7 <- the top of script/.
    ("engine includes a binding", "script/engine/a.cc", '#include "script/bindings/binding.h"\n',
     "script/engine/a.cc:1"),
    ("engine includes a module", "script/engine/a.cc", '#include "script/modules/m/m.h"\n',
     "script/engine/a.cc:1"),
    ("engine includes z7", "script/engine/a.cc", '#include "script/z7/z7.h"\n', "script/engine/a.cc:1"),
    ("engine includes the top of script", "script/engine/a.cc", '#include "script/librarysetup.h"\n',
     "script/engine/a.cc:1"),
    ("bindings include a module (siblings)", "script/bindings/a.cc", '#include "script/modules/m/m.h"\n',
     "script/bindings/a.cc:1"),
    ("a module includes a binding (siblings)", "script/modules/m/a.cc",
     '#include "script/bindings/binding.h"\n', "script/modules/m/a.cc:1"),
    ("a module includes the client", "script/modules/m/a.cc", '#include "client/api/clientapi.h"\n',
     "script/modules/m/a.cc:1"),
    ("bindings include z7", "script/bindings/a.cc", '#include "script/z7/z7.h"\n', "script/bindings/a.cc:1"),
    ("z7 includes the top of script", "script/z7/a.cc", '#include "script/librarysetup.h"\n',
     "script/z7/a.cc:1"),
    ("script test helper includes a binding", "script/testing/a.h", '#include "script/bindings/binding.h"\n',
     "script/testing/a.h:1"),
    # Allowed ones.
    ("support includes platform", "support/a.cc", '#include "platform/host.h"\n', None),
    ("client includes every lower layer", "client/a.cc",
     '#include "net/rpc/rpc.h"\n#include "files/filesys.h"\n#include "support/error.h"\n'
     '#include "platform/host.h"\n', None),
    ("python includes a listed header", "python/a.cc", '#include "support/error.h"\n', None),
    ("python includes from a listed folder", "python/a.cc", '#include "files/map/viewmap.h"\n', None),
    ("python includes its own", "python/a.cc", '#include "python/module.h"\n', None),
    ("python types include the adapter", "python/types/a.cc", '#include "python/adapter/b.h"\n', None),
    ("python adapter includes what it may", "python/adapter/a.cc",
     '#include "python/adapter/b.h"\n#include "python/compat.h"\n#include "python/version.h"\n'
     '#include "client/api/clientapi.h"\n#include "support/error.h"\n#include "files/map/viewmap.h"\n', None),
    ("relative include beside the file", "net/rpc/b.cc", '#include "rpc.h"\n', None),
    ("system header that shares a folder name", "support/a.cc", '#include <net/if.h>\n#include <files/x.h>\n',
     None),
    ("z7 includes every inner layer below it", "script/z7/a.cc",
     '#include "script/bindings/binding.h"\n#include "script/modules/m/m.h"\n#include "script/engine/engine.h"\n'
     '#include "script/luabind/luaref.h"\n#include "script/testing/fixture.h"\n#include "client/api/clientapi.h"\n',
     None),
    ("an engine test uses the script test helpers", "script/engine/a_test.cc", '#include "script/testing/fixture.h"\n',
     None),
    ("bench includes anything", "bench/y_bench.cc", '#include "client/client.h"\n#include "python/a.h"\n', None),
    ("testdata is not read", "support/testdata/x.cc", '#include "net/keepalive.h"\n', None),
    ("commented directive is not an include", "support/a.cc", '// #include "net/keepalive.h"\n', None),
]


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class CheckIncludesTest(unittest.TestCase):
    def test_base_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, BASE)
            self.assertEqual(check_includes.check(root), [])

    def test_cases(self):
        for name, rel, text, offending in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, BASE)
                write_tree(root, {rel: text})
                problems = check_includes.check(root)
                if offending is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertTrue(problems[0].startswith(offending + ": "), problems)

    def test_command_line_reports_the_line_and_fails(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, BASE)
            write_tree(root, {"support/a.cc": '#include "support/strbuf.h"\n#include "files/filesys.h"\n'})
            run = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn('support/a.cc:2: support/ may not include "files/filesys.h"', run.stdout)
            os.remove(os.path.join(root, "support/a.cc"))
            run = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
            self.assertEqual((run.returncode, run.stdout), (0, ""))

    def test_readme_list(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, BASE)
            self.assertEqual(check_includes.read_readme_list(root, "python"), ["support/error.h", "files/map/"])
            self.assertEqual(check_includes.read_readme_list(root, "script"), [])

    def test_script_inner_layers_share_the_script_list(self):
        """A lower header script/README.md lists is allowed in every inner folder but luabind."""
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, BASE)
            write_tree(root, {"script/README.md": "# script\n\n## Lower headers it may include\n\n- `support/error.h`\n"})
            inner = ["script/a.cc", "script/engine/a.cc", "script/testing/a.h", "script/bindings/a.cc",
                     "script/modules/m/a.cc", "script/z7/a.cc"]
            write_tree(root, {rel: '#include "support/error.h"\n' for rel in inner})
            self.assertEqual(check_includes.check(root), [])
            write_tree(root, {"script/luabind/a.cc": '#include "support/error.h"\n'})
            problems = check_includes.check(root)
            self.assertEqual(len(problems), 1, problems)
            self.assertTrue(problems[0].startswith("script/luabind/a.cc:1: "), problems)


if __name__ == "__main__":
    unittest.main()
