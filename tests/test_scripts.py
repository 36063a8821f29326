"""The command-line entry points of the checkout answer --help at once: no
set-up, no Spark. Run where Java is too old for Spark and for the set-up,
so that either would fail the command."""
import os
import pathlib
import re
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


def options_of(usage):
    """Each option's entry of an argparse help text, on one line."""
    listed = usage.partition("\noptions:\n")[2]
    return [" ".join(entry.split()) for entry in re.split(r"\n(?=  -)", listed) if entry.strip()]


@pytest.mark.parametrize(
    "command, expected",
    [
        (["bash", "scripts/quickstart.sh", "--help"], ["usage: bash scripts/quickstart.sh", "takes no options"]),
        (["bash", "scripts/quickstart.sh", "-h"], ["usage: bash scripts/quickstart.sh"]),
        ([sys.executable, "examples/quickstart.py", "--help"], ["usage: quickstart.py", "takes no options"]),
        ([sys.executable, "bench/run.py", "--help"], ["usage: run.py", "--rows ROWS rows of the generated dataset"]),
    ],
    ids=["quickstart.sh --help", "quickstart.sh -h", "quickstart.py --help", "bench/run.py --help"],
)
def test_help_exits_at_once(command, expected, without_java):
    done = subprocess.run(command, cwd=CHECKOUT, env=without_java, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    printed = " ".join(done.stdout.split())
    for text in expected:
        assert text in printed
    # Every option but --help says what it does and its default.
    for entry in options_of(done.stdout):
        assert entry.startswith("-h, --help") or "(default: " in entry, entry


def test_quickstart_sh_refuses_other_arguments(without_java):
    done = subprocess.run(["bash", "scripts/quickstart.sh", "--rows", "10"], cwd=CHECKOUT, env=without_java,
                          capture_output=True, text=True, timeout=120)  # fmt: skip
    assert done.returncode == 2
    assert done.stdout == ""
    assert "unexpected arguments: --rows 10" in done.stderr and "usage:" in done.stderr
