#!/usr/bin/env bash
# Checks that every C++ source file of the project is as .clang-format has it; names those
# that are not, with the first lines that differ. `tools/check_format.sh --fix` formats them.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format}
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find src tests bench tools \( -name '*.cpp' -o -name '*.h' \) | sort)
fi
if [ "${1:-}" = --fix ]; then
  "$format" -i "${files[@]}"
  exit 0
fi
# One clang-format for all files (a process for each cost minutes on a busy machine); the
# files it names are then shown with their first lines that differ.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if "$format" --dry-run --Werror "${files[@]}" 2>"$report"; then
  exit 0
fi
mapfile -t bad < <(grep -oE '^[^:]+\.(cpp|h):[0-9]+:[0-9]+: (error|warning)' "$report" |
  cut -d: -f1 | sort -u)
if [ "${#bad[@]}" = 0 ]; then
  cat "$report"
  exit 1
fi
for f in "${bad[@]}"; do
  echo "not formatted as .clang-format has it: $f (tools/check_format.sh --fix formats it)"
  "$format" "$f" | diff -u "$f" - | head -n 20 || true
done
exit 1
