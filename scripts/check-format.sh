#!/usr/bin/env bash
# check-format.sh -- fails when a C or C++ file in src, tests, bench or fuzz
# differs from what clang-format (with the repository's .clang-format) makes
# of it, and prints the difference. Fix with: clang-format -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
count=0
bad=0
while IFS= read -r -d '' f; do
  count=$((count + 1))
  if ! clang-format --style=file "$f" | diff -u --label "$f" --label "$f (clang-format)" "$f" -; then
    bad=$((bad + 1))
  fi
done < <(find src tests bench fuzz -type f \
           \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) \
           -print0 | sort -z)
if [ "$bad" -ne 0 ]; then
  echo "format check: $bad of $count files differ from clang-format"
  exit 1
fi
echo "format check: $count files as clang-format writes them"
