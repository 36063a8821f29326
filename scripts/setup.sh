#!/usr/bin/env bash
# Set up a fresh machine for zolm.spark: a virtual environment (.venv) with
# the host stand-in, the package built from source and the test
# dependencies. Safe to run again: it only rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf 'setup: %s\n' "$*" >&2; }

# Java 17 or newer runs Spark.
if ! command -v java >/dev/null 2>&1; then
  say "Java 17 or newer is required to run Spark, and no 'java' is on PATH."
  say "Install one (for example: apt-get install -y openjdk-17-jre-headless) and run this again."
  exit 1
fi
java_version=$(java -version 2>&1 | awk -F'"' '/version/ {print $2; exit}')
java_major=${java_version%%.*}
if [ "$java_major" = "1" ]; then java_major=$(echo "$java_version" | cut -d. -f2); fi
if ! [ "$java_major" -ge 17 ] 2>/dev/null; then
  say "Java 17 or newer is required to run Spark; found '${java_version:-unknown}'."
  exit 1
fi

# Python 3.12 where present, else 3.11.
python=""
for candidate in python3.12 "$HOME/.pyenv/versions/3.12"*/bin/python3.12 /root/.pyenv/versions/3.12*/bin/python3.12 python3.11 python3; do
  if command -v "$candidate" >/dev/null 2>&1 || [ -x "$candidate" ]; then
    if "$candidate" -c 'import sys; sys.exit(0 if sys.version_info[:2] in ((3, 12), (3, 11)) else 1)' 2>/dev/null; then
      python="$candidate"
      break
    fi
  fi
done
if [ -z "$python" ]; then
  say "Python 3.12 (or 3.11) is required; none was found."
  exit 1
fi

if [ ! -x .venv/bin/python ]; then
  say "creating .venv with $("$python" --version)"
  "$python" -m venv .venv
fi
pip() { .venv/bin/python -m pip --disable-pip-version-check -q "$@"; }

say "installing build tools and dependencies"
pip install --upgrade pip
pip install "scikit-build-core>=0.10" "pybind11>=3,<4" "cmake>=3.18" ninja setuptools wheel
pip install "pyspark>=4.0,<5" "pandas>=2.0,<3" "numpy>=1.24" "scipy>=1.10" "pyarrow>=11" \
            "pytest>=8" "scikit-learn>=1.3"

say "installing the host stand-in (host/)"
pip install --no-build-isolation --no-deps --force-reinstall ./host

say "building and installing zolm.spark"
pip install --no-build-isolation --no-deps --force-reinstall .
.venv/bin/python -c 'import zolm.spark' || { say "zolm.spark does not import"; exit 1; }
say "ready: .venv"
