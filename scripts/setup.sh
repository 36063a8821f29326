#!/usr/bin/env bash
# Set up a fresh machine for zolm.spark: a virtual environment (.venv) with
# the host stand-in, the package built from source and the test
# dependencies. Safe to run again: it only rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

synopsis="usage: bash scripts/setup.sh [-h | --help]"
usage() {
  echo "$synopsis"
  cat <<'USAGE'

Sets up this checkout: checks that Java 17 or newer is there (the java that
Spark will use: $JAVA_HOME/bin/java when JAVA_HOME is set, else java on
PATH), creates .venv (Python 3.12, else 3.13, else 3.11), installs the build
tools and dependencies that pyproject.toml and host/pyproject.toml declare
and the host stand-in (host/), and builds and installs zolm.spark from source
(build directory: build/). Safe to run again: it only rebuilds what changed.
quickstart.sh, test.sh, test-cluster.sh and bench.sh run it first.

It takes no arguments.

  -h, --help   print this and exit (nothing is checked or installed)
USAGE
}

say() { printf 'setup: %s\n' "$*" >&2; }

case "$#:${1:-}" in
  0:) ;;
  1:-h | 1:--help) usage; exit 0 ;;
  *)
    printf 'setup: unexpected arguments: %s\n%s\n' "$*" "$synopsis" >&2
    exit 2
    ;;
esac

# --- Java: Spark needs 17 or newer -------------------------------------------
# Spark itself takes $JAVA_HOME/bin/java when JAVA_HOME is set, else java on
# PATH; so do we. A JAVA_HOME without it is refused, not passed over: Spark
# would not pass over it, and would fail to start.
if [ -n "${JAVA_HOME:-}" ]; then
  if ! [ -x "$JAVA_HOME/bin/java" ]; then
    say "JAVA_HOME=$JAVA_HOME holds no executable bin/java, and Spark would use it rather than 'java' on PATH."
    say "Point JAVA_HOME at a Java 17 or newer installation, or unset JAVA_HOME so that 'java' on PATH is used; then run this again."
    exit 1
  fi
  java="$JAVA_HOME/bin/java"
elif command -v java >/dev/null 2>&1; then
  java=java
else
  say "Java 17 or newer is required to run Spark, and JAVA_HOME is not set and 'java' is not on PATH."
  say "Install one (for example: apt-get install -y openjdk-17-jre-headless) and run this again."
  exit 1
fi
# "17.0.15", "21", "22-ea", "1.8.0_292": the major version is the first
# number, or the second after a leading "1.".
java_version=$("$java" -version 2>&1 | awk -F'"' '/version/ {print $2; exit}')
java_major=$(printf '%s' "$java_version" | sed -E 's/^1\.([0-9]+).*/\1/; s/^([0-9]+).*/\1/')
if ! [ "$java_major" -ge 17 ] 2>/dev/null; then
  say "Java 17 or newer is required to run Spark; $java reports '${java_version:-no version}'."
  exit 1
fi

# --- Python: 3.12 preferred (the target), else 3.13, else 3.11 --------------
# Candidates on PATH and under pyenv; within one minor version the highest
# patch release wins, compared by number (3.12.10 after 3.12.9).
supported_minors="12 13 11"
version_of() { "$1" -c 'import sys; print("%d %d %d" % sys.version_info[:3])' 2>/dev/null; }
python=""
for minor in $supported_minors; do
  best="" best_key=""
  for candidate in "python3.$minor" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3."$minor".*/bin/python3."$minor"; do
    command -v "$candidate" >/dev/null 2>&1 || [ -x "$candidate" ] || continue
    read -r major found_minor patch <<<"$(version_of "$candidate")" || continue
    [ "${major:-}" = 3 ] && [ "${found_minor:-}" = "$minor" ] || continue
    key=$(printf '%05d' "$patch")
    if [ -z "$best" ] || [[ "$key" > "$best_key" ]]; then best="$candidate" best_key="$key"; fi
  done
  if [ -n "$best" ]; then python="$best"; break; fi
done

if [ -x .venv/bin/python ]; then
  if ! read -r major minor _ <<<"$(version_of .venv/bin/python)" || [ "${major:-}" != 3 ] ||
    [[ " $supported_minors " != *" ${minor:-x} "* ]]; then
    say ".venv holds an unsupported Python; remove .venv and run this again."
    exit 1
  fi
else
  if [ -z "$python" ]; then
    say "Python 3.12 (or 3.13 or 3.11) is required; none was found on PATH or under pyenv."
    exit 1
  fi
  say "creating .venv with $("$python" --version)"
  "$python" -m venv .venv
fi
pip() { .venv/bin/python -m pip --disable-pip-version-check -q "$@"; }

# --- Dependencies, as the two projects declare them -------------------------
say "installing build tools and dependencies"
pip install --upgrade pip
requirements=$(.venv/bin/python - <<'PY'
import tomllib

with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
with open("host/pyproject.toml", "rb") as f:
    host = tomllib.load(f)
needs = (
    project["build-system"]["requires"]
    + host["build-system"]["requires"]
    + project["project"]["dependencies"]
    + project["project"]["optional-dependencies"]["test"]
)
print("\n".join(needs))
PY
)
# scikit-build-core finds CMake and Ninja on PATH or installs them in an
# isolated build; the build here is not isolated, so they come from PyPI.
mapfile -t requirements <<<"$requirements"
pip install "${requirements[@]}" "cmake>=3.18" ninja

say "installing the host stand-in (host/)"
pip install --no-build-isolation --no-deps --force-reinstall ./host

say "building and installing zolm.spark"
# A build directory kept in the checkout: a re-run rebuilds only what changed.
pip install --no-build-isolation --no-deps --force-reinstall \
  --config-settings=build-dir="build/{wheel_tag}" .
.venv/bin/python -c 'import zolm.spark' || { say "zolm.spark does not import"; exit 1; }
say "ready: .venv"
