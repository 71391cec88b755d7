#!/usr/bin/env bash
# Installs the reference MCP servers that the MCP client tests talk to, at the versions pinned in
# tests/services/data/mcp-peers, into the folder given (default: build/mcp-peers). Does nothing
# when that folder already holds exactly the pinned set.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
pinned="$root/tests/services/data/mcp-peers"
target="${1:-$root/build/mcp-peers}"

if [ -f "$target/.installed" ] && cmp -s "$pinned/package-lock.json" "$target/.installed"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "install-mcp-peers: npm is missing" >&2
  exit 1
fi
mkdir -p "$target"
cp "$pinned/package.json" "$pinned/package-lock.json" "$target/"
# Install scripts are not needed by these packages and are not run.
(cd "$target" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
cp "$pinned/package-lock.json" "$target/.installed"
