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
differences=$(mktemp)
trap 'rm -f "$differences"' EXIT
bad=0
for f in "${files[@]}"; do
  if ! "$format" "$f" | diff -u "$f" - >"$differences"; then
    echo "not formatted as .clang-format has it: $f (tools/check_format.sh --fix formats it)"
    head -n 20 "$differences"
    bad=1
  fi
done
exit $bad
