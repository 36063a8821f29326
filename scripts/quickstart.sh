#!/usr/bin/env bash
# Set up (if needed) and run the quickstart on a local Spark session.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/quickstart.py "$@"
