#!/usr/bin/env bash
# Checks that every C++ source file of the project is as .clang-format has it; names those
# that are not, with the first lines that differ. `tools/check_format.sh --fix` formats them.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' 2>/dev/null || find src tests bench tools -name '*.cpp' -o -name '*.h')
if [ "${1:-}" = --fix ]; then
  "$format" -i "${files[@]}"
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  if ! diff -u "$f" <("$format" "$f") >/tmp/vni-format.$$ 2>&1; then
    echo "not formatted as .clang-format has it: $f"
    head -n 20 /tmp/vni-format.$$
    bad=1
  fi
done
rm -f /tmp/vni-format.$$
exit $bad
