#!/usr/bin/env bash
# Set up (if needed) and run the benchmark: every operation on a generated
# dataset (1,000,000 rows unless --rows says otherwise), with seconds, Spark
# jobs and the ratio to one aggregate scan. Arguments go to bench/run.py.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python bench/run.py "$@"
