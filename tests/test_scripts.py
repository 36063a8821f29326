"""The command-line entry points of the checkout answer --help at once: no
set-up, no Spark. Run where Java is too old for Spark and for the set-up,
so that either would fail the command. Also what the scripts refuse (other
arguments, a stale JAVA_HOME) and `cluster.sh url` with and without a
master running, each in a checkout of its own where state could leak."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture
def without_java(tmp_path):
    """The environment with JAVA_HOME on a Java 8 that fails to run anything:
    scripts/setup.sh refuses it, and a Spark session cannot start on it."""
    java = tmp_path / "bin" / "java"
    java.parent.mkdir()
    java.write_text('#!/bin/sh\necho \'openjdk version "1.8.0_292"\' >&2\nexit 1\n')
    java.chmod(0o755)
    return {**os.environ, "JAVA_HOME": str(tmp_path)}


def run(command, cwd=CHECKOUT, env=None):
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=120)


def options_of(usage):
    """Each option's entry of an argparse help text, on one line."""
    listed = usage.partition("\noptions:\n")[2]
    return [" ".join(entry.split()) for entry in re.split(r"\n(?=  -)", listed) if entry.strip()]


# What each script's help must say besides its usage line.
SCRIPT_HELP = {
    "quickstart.sh": ["takes no options"],
    "setup.sh": ["takes no arguments", "JAVA_HOME"],
    "test.sh": ["Other arguments go to pytest", ".venv/bin/python -m pytest --help"],
    "test-cluster.sh": ["Other arguments go to pytest", ".venv/bin/python -m pytest --help"],
    "cluster.sh": ["start | stop | url", "ZOLM_CLUSTER_PORT"],
    "bench.sh": ["Other arguments go to bench/run.py", ".venv/bin/python bench/run.py --help"],
}
HELP = [
    (["bash", f"scripts/{script}", flag], [f"usage: bash scripts/{script}", *expected])
    for script, expected in SCRIPT_HELP.items()
    for flag in ("--help", "-h")
] + [
    ([sys.executable, "examples/quickstart.py", "--help"], ["usage: quickstart.py", "takes no options"]),
    ([sys.executable, "bench/run.py", "--help"], ["usage: run.py", "--rows ROWS rows of the generated dataset"]),
]


def test_every_script_has_its_help_case():
    assert sorted(SCRIPT_HELP) == sorted(path.name for path in (CHECKOUT / "scripts").glob("*.sh"))


@pytest.mark.parametrize(
    "command, expected", HELP, ids=[" ".join(pathlib.Path(part).name for part in command[1:]) for command, _ in HELP]
)
def test_help_exits_at_once(command, expected, without_java):
    done = run(command, env=without_java)
    assert (done.returncode, done.stderr) == (0, "")
    printed = " ".join(done.stdout.split())
    for text in expected:
        assert text in printed
    # Every option but --help says what it does and its default.
    for entry in options_of(done.stdout):
        assert entry.startswith("-h, --help") or "(default: " in entry, entry


@pytest.mark.parametrize(
    "script, arguments, message",
    [
        ("quickstart.sh", ["--rows", "10"], "quickstart: unexpected arguments: --rows 10"),
        ("setup.sh", ["--rows", "10"], "setup: unexpected arguments: --rows 10"),
        ("setup.sh", ["-h", "-x"], "setup: unexpected arguments: -h -x"),
        ("cluster.sh", [], "cluster: a subcommand is needed"),
        ("cluster.sh", ["restart"], "cluster: unexpected arguments: restart"),
        ("cluster.sh", ["url", "now"], "cluster: unexpected arguments: url now"),
    ],
    ids=["quickstart.sh --rows", "setup.sh --rows", "setup.sh -h -x", "cluster.sh", "cluster.sh restart",
         "cluster.sh url now"],  # fmt: skip
)
def test_scripts_refuse_unexpected_arguments(script, arguments, message, without_java):
    done = run(["bash", f"scripts/{script}", *arguments], env=without_java)
    assert done.returncode == 2
    assert done.stdout == ""
    said, usage = done.stderr.splitlines()
    assert said == message and usage.startswith(f"usage: bash scripts/{script}")


def copy_of_script(root, name):
    """scripts/<name> alone in a checkout of its own at root."""
    (root / "scripts").mkdir()
    shutil.copy(CHECKOUT / "scripts" / name, root / "scripts" / name)
    return root


@pytest.fixture
def setup_copy(tmp_path):
    """scripts/setup.sh in a checkout of its own whose .venv/bin/python notes
    each call in a file and fails: any set-up step past the checks (pip, the
    build, even the check of the .venv's version) leaves that note."""
    python = tmp_path / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(f'#!/bin/sh\necho "$@" >>{tmp_path / "python-ran"}\nexit 1\n')
    python.chmod(0o755)
    return copy_of_script(tmp_path, "setup.sh")


@pytest.mark.parametrize("java_home", ["no bin/java", "no such directory", "bin/java not executable"])
def test_setup_refuses_a_java_home_without_java(java_home, setup_copy, tmp_path):
    # java on PATH (Java 17 here) would pass: Spark would still take JAVA_HOME.
    home = tmp_path / "stale-java-home"
    if java_home != "no such directory":
        (home / "bin").mkdir(parents=True)
    if java_home == "bin/java not executable":
        (home / "bin" / "java").write_text("#!/bin/sh\n")
    done = run(["bash", "scripts/setup.sh"], cwd=setup_copy, env={**os.environ, "JAVA_HOME": str(home)})
    assert done.returncode == 1
    said = " ".join(done.stderr.split())
    for text in [f"JAVA_HOME={home}", "Java 17 or newer", "unset JAVA_HOME", "'java' on PATH"]:
        assert text in said
    assert "creating .venv" not in said and "installing" not in said
    assert not (tmp_path / "python-ran").exists()


def finished_pid():
    """The process id of a process that has exited."""
    process = subprocess.Popen(["true"])
    process.wait()
    return str(process.pid)


@pytest.mark.parametrize(
    "pid_file, running",
    [
        (None, False),
        (lambda: "", False),
        (finished_pid, False),
        (lambda: f"{os.getpid()}\n", True),
    ],
    ids=["no state", "empty pid file", "master exited", "master alive"],
)
def test_cluster_url_only_while_the_master_runs(pid_file, running, tmp_path):
    # A checkout of its own: build/cluster/ of this one may hold a cluster.
    root = copy_of_script(tmp_path, "cluster.sh")
    if pid_file is not None:
        (root / "build" / "cluster").mkdir(parents=True)
        (root / "build" / "cluster" / "master.pid").write_text(pid_file())
    env = {**os.environ, "ZOLM_CLUSTER_PORT": "7391"}
    done = run(["bash", "scripts/cluster.sh", "url"], cwd=root, env=env)
    if running:
        assert (done.returncode, done.stdout, done.stderr) == (0, "spark://127.0.0.1:7391\n", "")
    else:
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr.splitlines() == ["cluster: no cluster is running (start one: bash scripts/cluster.sh start)"]
