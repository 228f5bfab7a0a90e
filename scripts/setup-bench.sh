#!/usr/bin/env bash
# Installs the Node.js packages of the benchmark comparisons (bench/node) from
# the committed lock file.
set -euo pipefail
cd "$(dirname "$0")/../bench/node"
if [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
