#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every C++ source of a configured build.
#   scripts/lint.sh [build dir] [jobs]
# The build must exist (moc's output is read); `make lint` builds first. Exits 1 on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
jobs="${2:-2}"
src="$(pwd)"

if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json missing: configure the build first (make build)" >&2
  exit 2
fi
runner="$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)"
if [ -z "$runner" ]; then
  echo "lint: run-clang-tidy not found (scripts/install-deps.sh --lint installs clang-tidy)" >&2
  exit 2
fi

# The project's own sources, without the precompiled headers: GCC's .gch is not clang's, and reading each
# source without them also shows one that only builds because the precompiled header includes for it.
out="$build/lint"
mkdir -p "$out"
python3 - "$build/compile_commands.json" "$out/compile_commands.json" "$src" <<'PY'
import json, shlex, sys
source, target, root = sys.argv[1:4]
kept = []
for entry in json.load(open(source)):
    f = entry["file"]
    if not f.startswith(root + "/") or "_autogen/" in f or "/CMakeFiles/" in f or "/pch/" in f:
        continue
    args = entry.get("arguments") or shlex.split(entry["command"])
    # Drop "-include <...>/cmake_pch.hxx" and GCC's PCH warning.
    clean = []
    i = 0
    while i < len(args):
        if args[i] == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx"):
            i += 2
            continue
        if args[i] == "-Winvalid-pch":
            i += 1
            continue
        clean.append(args[i])
        i += 1
    kept.append({"directory": entry["directory"], "file": f, "arguments": clean})
json.dump(kept, open(target, "w"), indent=1)
print(f"lint: {len(kept)} sources")
PY

log="$out/clang-tidy.log"
# GCC's warning flags that clang does not know are not findings.
# run-clang-tidy asks for colours whatever the output; the log is read as plain text.
"$runner" -p "$out" -j "$jobs" -quiet -extra-arg=-Wno-unknown-warning-option \
  "^$src/(src|tests|bench)/" 2>&1 | sed -E 's/\x1b\[[0-9;]*m//g' >"$log" || true

findings="$(grep -E '^/.*:[0-9]+:[0-9]+: (warning|error):' "$log" | sort -u || true)"
if [ -z "$findings" ]; then
  echo "lint: no findings (log: $log)"
  exit 0
fi
echo "$findings"
echo "lint: $(printf '%s\n' "$findings" | wc -l) findings (details: $log)"
exit 1
