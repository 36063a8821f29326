#!/usr/bin/env bash
# Set up (if needed), start a standalone Spark cluster on loopback (a master
# and two workers), run the Spark test suite against it, and stop it again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
trap 'bash scripts/cluster.sh stop' EXIT
url=$(bash scripts/cluster.sh start)
ZOLM_SPARK_MASTER="$url" .venv/bin/python -m pytest tests "$@"
