"""The set-up scripts share one build: scripts/demo.sh, scripts/test.sh and scripts/bench.sh configure
the same tree with the same arguments, so whichever runs second reuses what the first built. Each runs
from a copy of scripts/ with stand-ins for cmake, ctest and the programs they start, which record how
they were called."""

import os
import shlex
import shutil
import signal
import stat
import subprocess
import time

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
    # Where the tsan groups write their logs.
    (root / "build-tsan").mkdir()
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


def _nproc():
    return int(subprocess.check_output(["nproc"], text=True))


def _run(root, tools, log, args, env_extra=(), unset=()):
    log.write_text("")
    env = dict(os.environ, PATH=str(tools) + os.pathsep + os.environ["PATH"], Z7_TOOL_LOG=str(log))
    for name in unset:
        env.pop(name, None)
    env.update(env_extra)
    proc = subprocess.run(["bash", str(root / "scripts" / args[0])] + list(args[1:]), env=env, cwd=root,
                          capture_output=True, text=True, timeout=60)
    return proc, [shlex.split(line) for line in log.read_text().splitlines()]


def _jobs(calls, tool):
    """The -j value of every call of tool that builds (cmake --build) or runs tests (ctest)."""
    return [c[c.index("-j") + 1] for c in calls
            if c[0] == tool and "-j" in c and (tool == "ctest" or "--build" in c)]


PARALLEL = ("CMAKE_BUILD_PARALLEL_LEVEL", "CTEST_PARALLEL_LEVEL")


@pytest.mark.parametrize("script", ["demo.sh", "test.sh", "bench.sh"])
def test_builds_use_one_job_per_core_unless_cmakes_own_variable_says_otherwise(tree, script):
    root, tools, log = tree
    _, calls = _run(root, tools, log, [script], unset=PARALLEL)
    assert _jobs(calls, "cmake") and set(_jobs(calls, "cmake")) == {str(_nproc())}, calls
    _, calls = _run(root, tools, log, [script], {"CMAKE_BUILD_PARALLEL_LEVEL": "3"})
    assert _jobs(calls, "cmake") and set(_jobs(calls, "cmake")) == {"3"}, calls


@pytest.mark.parametrize("tree_args", [[], ["--sanitize"], ["--tsan"]])
def test_tests_run_one_per_core_unless_ctests_own_variable_says_otherwise(tree, tree_args):
    root, tools, log = tree
    _, calls = _run(root, tools, log, ["test.sh", "--run-only"] + tree_args, unset=PARALLEL)
    assert _jobs(calls, "ctest") and set(_jobs(calls, "ctest")) == {str(_nproc())}, calls
    _, calls = _run(root, tools, log, ["test.sh", "--run-only"] + tree_args,
                    {"CTEST_PARALLEL_LEVEL": "2", "CMAKE_BUILD_PARALLEL_LEVEL": "5"})
    assert _jobs(calls, "ctest") and set(_jobs(calls, "ctest")) == {"2"}, calls


# A ctest that notes how many busy loops the script that started it runs beside it, then does what
# Z7_CTEST_THEN says: nothing, or end the script with that signal. The script is the nearest run
# of test.sh among its ancestors, above the subshells the tsan groups start ctest from; never one
# further up, since a run of the suites under load has loops of its own. It waits for the loops to
# be running: one forked but not yet started does not show yet.
LOAD_CTEST = """#!/usr/bin/python3
import os, signal, time
def cmdline(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return f.read().split(b"\\0")
    except OSError:
        return []
def loops_of(script):
    n = 0
    for pid in os.listdir("/proc"):
        args = cmdline(pid)
        if b"z7-busy-loop" in args and args[args.index(b"z7-busy-loop") + 1] == str(script).encode():
            n += 1
    return n
def parent(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])
def is_script(pid):
    return any(a.endswith(b"test.sh") for a in cmdline(pid))
# The script's subshells carry its command line too: the script is the top of that run.
script, pid = 0, parent(os.getpid())
while pid > 1 and not is_script(pid):
    pid = parent(pid)
while pid > 1 and is_script(pid):
    script, pid = pid, parent(pid)
want = int(os.environ["Z7_LOOPS_EXPECTED"])
deadline = time.monotonic() + 30
loops = loops_of(script) if script else 0
while script and loops < want and time.monotonic() < deadline and os.path.exists("/proc/%d" % script):
    time.sleep(0.02)
    loops = loops_of(script)
with open(os.environ["Z7_TOOL_LOG"], "a") as f:
    f.write("ctest loops=%d script=%d\\n" % (loops, script))
then = os.environ.get("Z7_CTEST_THEN")
if then and script:
    try:
        os.kill(script, getattr(signal, then))
    except ProcessLookupError:
        pass
"""

def _loops_of(script_pid):
    n = 0
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        n += b"z7-busy-loop" in args and str(script_pid).encode() in args
    return n


def _wait_no_loops(script_pid, seconds):
    deadline = time.monotonic() + seconds
    while _loops_of(script_pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return _loops_of(script_pid)


@pytest.mark.parametrize("tree_args,then", [([], ""), (["--sanitize"], ""), (["--tsan"], ""),
                                             ([], "SIGTERM"), (["--tsan"], "SIGTERM"), ([], "SIGKILL")])
def test_under_load_three_busy_loops_per_core_run_beside_the_tests_and_end_with_the_script(tree, tree_args,
                                                                                          then):
    root, tools, log = tree
    _executable(tools / "ctest", LOAD_CTEST)
    proc, calls = _run(root, tools, log, ["test.sh", "--run-only", "--under-load"] + tree_args,
                       dict({"Z7_LOOPS_EXPECTED": str(3 * _nproc())},
                            **({"Z7_CTEST_THEN": then} if then else {})))
    runs = [c for c in calls if c[0] == "ctest"]
    assert runs, (calls, proc.stderr)
    script_pid = int(runs[0][2].split("=")[1])
    assert script_pid, calls
    # Once the script is signalled, the ctest runs still to come (the other tsan groups) may meet
    # loops already ending.
    for c in runs if not then else runs[:1]:
        assert c[1] == "loops=%d" % (3 * _nproc()), (calls, proc.stderr)
    if then == "SIGTERM":
        assert proc.returncode == 143, proc.stderr
    if then == "SIGKILL":
        assert proc.returncode == -signal.SIGKILL, proc.returncode
        # Nothing was left to kill them: each loop sees the script gone and ends by itself.
        assert _wait_no_loops(script_pid, 30) == 0
    else:
        assert _loops_of(script_pid) == 0


def test_the_ci_script_runs_the_tests_as_before_and_never_under_load():
    with open(os.path.join(os.path.dirname(SCRIPTS), ".ci", "run")) as f:
        ci = f.read()
    assert "--under-load" not in ci
    for args in ("--build-only", "--run-only", "--sanitize --run-only", "--tsan --run-only"):
        assert "scripts/test.sh " + args in ci, args
