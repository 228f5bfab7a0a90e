#!/usr/bin/env bash
# The demo: the real plugin, started by plugin-host the way the dashboard host
# starts it, answering panel queries against the sample Korimo API on loopback.
# Run through `make demo` (which installs and builds first).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
HOST="$BUILD_DIR/tools/plugin-host/plugin-host"
API="$BUILD_DIR/tools/sample-api/sample-api"
PLUGIN="$BUILD_DIR/dist/vantor-korimo-datasource"

for f in "$HOST" "$API" "$PLUGIN/plugin.json"; do
  [[ -e "$f" ]] || { echo "demo: $f is missing; run make build" >&2; exit 1; }
done

workdir=$(mktemp -d /tmp/korimo-demo-XXXXXX)
api_pid=""
cleanup() {
  if [[ -n "$api_pid" ]] && kill -0 "$api_pid" 2>/dev/null; then
    kill "$api_pid" 2>/dev/null || true
    wait "$api_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT INT TERM

# The token travels in an environment variable, never on a command line.
export KORIMO_DEMO_TOKEN="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
SAMPLE_API_TOKEN="$KORIMO_DEMO_TOKEN" "$API" --port 0 --port-file "$workdir/port" 2>"$workdir/api.log" &
api_pid=$!
for _ in $(seq 1 100); do [[ -s "$workdir/port" ]] && break; sleep 0.05; done
[[ -s "$workdir/port" ]] || { echo "demo: the sample API did not start" >&2; cat "$workdir/api.log" >&2; exit 1; }
api_url="http://127.0.0.1:$(cat "$workdir/port")"

host() {
  "$HOST" --plugin "$PLUGIN" --api-url "$api_url" --secure-env "mgmt.token=KORIMO_DEMO_TOKEN" \
    --log none "$@"
}
step() { printf '\n\033[1m### %s\033[0m\n$ plugin-host %s\n' "$1" "$2"; }

echo "Korimo data source demo: sample API at $api_url"

step "Health check" "health"
host health

step "Organisations" "query '{\"queryType\":\"organizations\"}'"
host query '{"queryType":"organizations"}'

step "Projects" "query '{\"queryType\":\"projects\"}'"
host query '{"queryType":"projects"}'

step "Functions of project aqmtqzvbxkwqhsyd" "query '{\"queryType\":\"functions\",\"params\":{\"ref\":\"aqmtqzvbxkwqhsyd\"}}'"
host query '{"queryType":"functions","params":{"ref":"aqmtqzvbxkwqhsyd"}}'

step "A query without the required ref (fails, as it should)" "query '{\"queryType\":\"functions\"}'"
if host query '{"queryType":"functions"}'; then
  echo "demo: the query without ref should have failed" >&2
  exit 1
fi

step "Resource call GET /ping" "resource GET /ping"
host resource GET /ping

step "Resource call GET /spec/query" "resource GET /spec/query"
host resource GET /spec/query

echo
echo "demo finished: everything it started has stopped"
