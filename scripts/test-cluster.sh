#!/usr/bin/env bash
# Set up (if needed), start a standalone Spark cluster on loopback (a master
# and two workers), run the Spark test suite against it, and stop it again.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: bash scripts/test-cluster.sh [-h | --help] [PYTEST ARGUMENTS ...]

Sets up this checkout if needed (scripts/setup.sh), starts a standalone Spark
cluster on loopback (scripts/cluster.sh: a master and two workers), runs the
tests in tests/ against it, and stops it again.

Other arguments go to pytest, e.g. `bash scripts/test-cluster.sh -k histogram`;
pytest's own options: .venv/bin/python -m pytest --help (once set up).

  -h, --help   as the first argument: print this and exit (no set-up, no cluster)
USAGE
}

case "${1:-}" in -h | --help) usage; exit 0 ;; esac
bash scripts/setup.sh
trap 'bash scripts/cluster.sh stop' EXIT
url=$(bash scripts/cluster.sh start)
ZOLM_SPARK_MASTER="$url" .venv/bin/python -m pytest tests "$@"
