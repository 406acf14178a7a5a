"""The C++ demo as scripts/demo.sh runs it: it syncs the small tree, lists it, and leaves nothing behind
in the temporary directory."""

import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.environ.get("Z7DEMO") or os.path.join(ROOT, "build", "examples", "z7demo")


@pytest.mark.skipif(not os.path.isfile(DEMO), reason="z7demo is not built")
def test_the_demo_syncs_lists_and_removes_its_folder(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("Z7")}
    # The demo's folder goes under TMPDIR; the registry and settings under the test's own home.
    env.update(TMPDIR=str(tmp), HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               Z7REGISTRY=str(tmp_path / "registry"), PYTHONPATH=ROOT)
    run = subprocess.run([DEMO], cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "closed: ok" in run.stdout
    listed = [line.split()[0] for line in run.stdout.splitlines() if " bytes  mode " in line]
    assert listed == ["README.txt", "bin/blob.bin", "docs/notes.txt", "src/main.c"]
    assert os.listdir(tmp) == []
