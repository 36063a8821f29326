#!/usr/bin/env bash
# Set up (if needed) and run the quickstart on a local Spark session.
set -euo pipefail
cd "$(dirname "$0")/.."

synopsis="usage: bash scripts/quickstart.sh [-h | --help]"
usage() {
  echo "$synopsis"
  cat <<'USAGE'

Sets up this checkout if needed (scripts/setup.sh: .venv, the host stand-in,
the package built from source), then runs examples/quickstart.py, the tour of
zolm.spark on a local Spark session (local[2]) and generated data.

The tour takes no options. Spark needs Java 17 or newer: $JAVA_HOME/bin/java,
else java on PATH.

  -h, --help   print this and exit (no set-up, no Spark)
USAGE
}

case "$#:${1:-}" in
  0:) ;;
  1:-h | 1:--help) usage; exit 0 ;;
  *)
    printf 'quickstart: unexpected arguments: %s\n%s\n' "$*" "$synopsis" >&2
    exit 2
    ;;
esac
bash scripts/setup.sh
exec .venv/bin/python examples/quickstart.py
