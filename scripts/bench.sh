#!/usr/bin/env bash
# Set up (if needed) and run the benchmark: every operation on a generated
# dataset (1,000,000 rows unless --rows says otherwise), with seconds, Spark
# jobs and the ratio to one aggregate scan. Arguments go to bench/run.py.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: bash scripts/bench.sh [-h | --help] [RUN.PY OPTIONS ...]

Sets up this checkout if needed (scripts/setup.sh), then runs bench/run.py:
every operation of zolm.spark on a generated dataset (1,000,000 rows unless
--rows says otherwise), each timed after an untimed warm-up run. It prints a
table of the rows read, seconds, Spark jobs and the ratio to one aggregate
scan.

Other arguments go to bench/run.py, e.g. `bash scripts/bench.sh --rows 200000`;
its options (rows, partitions, master, warm-up runs, only some operations, a
Markdown copy of the table): .venv/bin/python bench/run.py --help (once set up).

  -h, --help   as the first argument: print this and exit (no set-up, no Spark)
USAGE
}

case "${1:-}" in -h | --help) usage; exit 0 ;; esac
bash scripts/setup.sh
exec .venv/bin/python bench/run.py "$@"
