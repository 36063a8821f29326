#!/usr/bin/env bash
# Set up (if needed) and run the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: bash scripts/test.sh [-h | --help] [PYTEST ARGUMENTS ...]

Sets up this checkout if needed (scripts/setup.sh), then runs the test suite
with pytest (tests/ and host/tests/, Spark on local[2] in the test process,
or on the master that ZOLM_SPARK_MASTER names).

Other arguments go to pytest, e.g. `bash scripts/test.sh tests/test_utils.py -x`;
pytest's own options: .venv/bin/python -m pytest --help (once set up).

  -h, --help   as the first argument: print this and exit (no set-up, no Spark)
USAGE
}

case "${1:-}" in -h | --help) usage; exit 0 ;; esac
bash scripts/setup.sh
exec .venv/bin/python -m pytest "$@"
