"""The set-up scripts share one build: scripts/demo.sh, scripts/test.sh and scripts/bench.sh configure
the same tree with the same arguments, so whichever runs second reuses what the first built. Each runs
from a copy of scripts/ with stand-ins for cmake, ctest and the programs they start, which record how
they were called."""

import os
import shlex
import shutil
import stat
import subprocess

import pytest

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
# test.sh runs its Release check beside ctest, so two stand-ins can record at once: each writes its
# whole line in one append, or their words would interleave.
RECORDER = """#!/bin/sh
line=$(basename "$0")
for a in "$@"; do line="$line $a"; done
printf '%s\\n' "$line" >> "$Z7_TOOL_LOG"
"""


def _executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "repo"
    (root / "scripts").mkdir(parents=True)
    for name in os.listdir(SCRIPTS):
        if name.endswith(".sh"):
            shutil.copy(os.path.join(SCRIPTS, name), root / "scripts" / name)
    # Nothing is installed from a test.
    _executable(root / "scripts" / "install-deps.sh", "#!/bin/sh\nexit 0\n")
    tools = tmp_path / "tools"
    for tool in ("cmake", "ctest"):
        _executable(tools / tool, RECORDER)
    # What the scripts run once the build is done.
    _executable(root / "build" / "examples" / "z7demo", RECORDER)
    _executable(root / "build" / "bench" / "x_bench", RECORDER)
    return root, tools, tmp_path / "tools.log"


def _configures(root, tools, log, script):
    log.write_text("")
    env = dict(os.environ, PATH=str(tools) + os.pathsep + os.environ["PATH"], Z7_TOOL_LOG=str(log))
    # The exit status is not asked: bench.sh ends with a driver the copy lacks.
    subprocess.run(["bash", str(root / "scripts" / script)], env=env, cwd=root, capture_output=True,
                   text=True, timeout=60)
    calls = [shlex.split(line) for line in log.read_text().splitlines()]
    return [c[1:] for c in calls if c[0] == "cmake" and "-S" in c], calls


def _release_step(configures, calls):
    """Takes test.sh's Release check (its tree build-release) out of configures and calls; returns its
    configure and build calls."""
    release = [c for c in configures if c[c.index("-B") + 1] == "build-release"]
    configures[:] = [c for c in configures if c not in release]
    builds = [c for c in calls if c[0] == "cmake" and "--build" in c and
              c[c.index("--build") + 1] == "build-release"]
    calls[:] = [c for c in calls if c not in builds]
    return release, builds


def test_demo_test_and_bench_configure_one_tree_the_same_way(tree):
    root, tools, log = tree
    seen = {}
    for script in ("demo.sh", "test.sh", "bench.sh"):
        configures, calls = _configures(root, tools, log, script)
        if script == "test.sh":
            _release_step(configures, calls)
        assert len(configures) == 1, (script, calls)
        seen[script] = configures[0]
        # And the build that follows is of that tree.
        builds = [c for c in calls if c[0] == "cmake" and "--build" in c]
        assert builds and all(c[c.index("--build") + 1] == "build" for c in builds), (script, calls)
    assert seen["demo.sh"] == seen["test.sh"] == seen["bench.sh"]
    args = seen["test.sh"]
    assert args[args.index("-B") + 1] == "build"
    assert "-DZ7_WERROR=ON" in args


def test_the_normal_test_run_builds_the_library_and_module_once_as_pip_does_with_warnings_as_errors(tree):
    root, tools, log = tree
    configures, calls = _configures(root, tools, log, "test.sh")
    release, builds = _release_step(configures, calls)
    assert len(release) == 1 and len(builds) == 1, calls
    # The configuration setup.py gives a fresh tree, plus warnings as errors.
    with open(os.path.join(os.path.dirname(SCRIPTS), "setup.py")) as f:
        setup = f.read()
    for flag in ("-DCMAKE_BUILD_TYPE=Release", "-DZ7_BENCH=OFF"):
        assert '"%s"' % flag in setup and flag in release[0], flag
    assert "-DZ7_WERROR=ON" in release[0]
    # Only the libraries and the module: no test binaries, nothing run from that tree.
    targets = builds[0][builds[0].index("--target") + 1:]
    assert targets == ["Z7API", "z7script"]
    assert not [c for c in calls if c[0] == "ctest" and "build-release" in c]
