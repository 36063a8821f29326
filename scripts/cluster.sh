#!/usr/bin/env bash
# A standalone Spark cluster on loopback, from the PySpark installation in
# .venv: one master and two workers (one core, 1 GiB each), each a separate
# JVM, so executors and their Python workers run in processes of their own.
# Subcommands start, stop and url (--help says more); web UIs are off.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${ZOLM_CLUSTER_PORT:-7177}
url="spark://127.0.0.1:$port"
state=build/cluster
say() { printf 'cluster: %s\n' "$*" >&2; }

synopsis="usage: bash scripts/cluster.sh start | stop | url | -h | --help"
usage() {
  echo "$synopsis"
  cat <<'USAGE'

A standalone Spark cluster on loopback, from the PySpark in .venv (run
scripts/setup.sh first): one master and two workers (one core, 1 GiB each).

  start        start it (stopping one left running first); prints the master URL
  stop         stop it
  url          print the master URL; fails if no cluster is running
  -h, --help   print this and exit

The master listens on port 7177, or on ZOLM_CLUSTER_PORT. Logs and process
ids go to build/cluster/. Run the tests on it: ZOLM_SPARK_MASTER=<url>, or
scripts/test-cluster.sh, which starts and stops one.
USAGE
}

refuse() {
  say "$1"
  echo "$synopsis" >&2
  exit 2
}

spark_home() {
  .venv/bin/python -c 'import os, pyspark; print(os.path.dirname(pyspark.__file__))'
}

daemon() {  # name, class, arguments...
  local name=$1
  shift
  SPARK_HOME="$home" nohup "$home/bin/spark-class" "$@" >"$state/$name.log" 2>&1 &
  echo $! >"$state/$name.pid"
}

wait_for() {  # what, log file, pattern
  for _ in $(seq 1 120); do
    if grep -q "$3" "$2" 2>/dev/null; then return 0; fi
    sleep 0.5
  done
  say "$1 did not come up; its log:"
  tail -n 30 "$2" >&2
  return 1
}

start() {
  [ -x .venv/bin/python ] || { say "no .venv: run scripts/setup.sh first"; exit 1; }
  home=$(spark_home)
  mkdir -p "$state"
  stop quiet
  export SPARK_LOCAL_IP=127.0.0.1 SPARK_NO_DAEMONIZE=1
  daemon master org.apache.spark.deploy.master.Master \
    --host 127.0.0.1 --port "$port" --webui-port 0
  wait_for master "$state/master.log" "I have been elected leader"
  for n in 1 2; do
    daemon "worker$n" org.apache.spark.deploy.worker.Worker \
      --host 127.0.0.1 --cores 1 --memory 1g --webui-port 0 --work-dir "$PWD/$state/work$n" "$url"
  done
  for n in 1 2; do wait_for "worker $n" "$state/worker$n.log" "Successfully registered with master"; done
  say "up: $url (master and two workers)"
  echo "$url"
}

stop() {
  local pidfile pid
  for pidfile in "$state"/*.pid; do
    [ -e "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    # spark-class execs the JVM, so the process id is the JVM's own.
    if kill "$pid" 2>/dev/null; then
      for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
  done
  [ "${1:-}" = quiet ] || say "stopped"
}

# Running: the master's process, as its pid file names it, is alive.
running_url() {
  local pid
  pid=$(cat "$state/master.pid" 2>/dev/null) || pid=""
  if [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then
    echo "$url"
  else
    say "no cluster is running (start one: bash scripts/cluster.sh start)"
    exit 1
  fi
}

case "$#:${1:-}" in
  1:start) start ;;
  1:stop) stop ;;
  1:url) running_url ;;
  1:-h | 1:--help) usage ;;
  0:) refuse "a subcommand is needed" ;;
  *) refuse "unexpected arguments: $*" ;;
esac
