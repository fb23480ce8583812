#!/bin/sh
# Cost of one `markwright tasks next` call on an idle queue with a healthy
# server, against starting /bin/true (process start-up alone) in the same run.
#   bench/tasks/cli.sh [path/to/markwright]
set -eu
bin=${1:-build/src/markwright}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
project=$(mktemp -d)
trap 'kill $beat 2>/dev/null || true; rm -rf "$project"' EXIT
mkdir -p "$project/.codex/tasks"
# A heartbeat kept fresh as a running server would.
(while :; do
  printf '{"pid":%d,"url":"http://localhost:3100","startedAt":"%s","updatedAt":"%s"}\n' \
    $$ "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
    > "$project/.codex/tasks/.hb.tmp"
  mv "$project/.codex/tasks/.hb.tmp" "$project/.codex/tasks/server.json"
  sleep 1
done) &
beat=$!
sleep 0.2
hyperfine -N --warmup 20 --runs 300 \
  "/bin/true" \
  "$bin tasks next --project-root $project"
