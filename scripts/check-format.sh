#!/usr/bin/env bash
# Checks (or, with --fix, applies) the style of .clang-format on every tracked C++ source and header
# of src, tests, bench and scripts. Exits 1 when a file is not formatted, 2 when clang-format is missing.
#   scripts/check-format.sh          check, as CI does
#   scripts/check-format.sh --fix    rewrite the files in place
# CLANG_FORMAT names the program (default: clang-format). The style is tuned for clang-format 14, the
# version Debian installs; other major versions may place a few lines differently.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

tool="${CLANG_FORMAT:-clang-format}"
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "check-format: $tool not found (scripts/install-deps.sh --format installs it)" >&2
  exit 2
fi

files=()
while IFS= read -r -d '' f; do
  # A file deleted in the working tree but still tracked is skipped.
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files -z -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'bench/*.cpp' 'bench/*.h' 'scripts/*.cpp' 'scripts/*.h')

if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no files"
  exit 0
fi

if [ "$fix" -eq 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 20 "$tool" -i --style=file
  echo "check-format: formatted ${#files[@]} files with $("$tool" --version)"
  exit 0
fi

report="$(mktemp)"
trap 'rm -f "$report"' EXIT
if printf '%s\0' "${files[@]}" | xargs -0 -n 20 "$tool" --dry-run --Werror --style=file 2>"$report"; then
  echo "check-format: ${#files[@]} files formatted"
  exit 0
fi

if ! grep -q 'clang-format-violations' "$report"; then
  # Not a difference of style: say what clang-format said (a bad .clang-format, an unreadable file).
  cat "$report" >&2
  exit 2
fi
bad="$(grep -oE '^[^:]+:[0-9]+:[0-9]+: (warning|error): code should be clang-formatted' "$report" | cut -d: -f1 | sort -u)"
echo "check-format: $(printf '%s\n' "$bad" | wc -l) of ${#files[@]} files differ from .clang-format ($("$tool" --version)):"
printf '%s\n' "$bad" | sed 's/^/  /'
# The first differences, so that the log shows what is meant; `make format` fixes them all.
head -n 60 "$report"
echo "check-format: run 'make format' and commit the result"
exit 1
