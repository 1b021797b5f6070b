#!/usr/bin/env bash
# Checks that every tracked C++ source and header is formatted as .clang-format
# says. Changes nothing: lists the files that differ and fails if there are any.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "format: clang-format is not installed (tools/setup.sh installs it)" >&2
  exit 1
fi

files=()
while IFS= read -r -d '' f; do
  # A tracked file deleted in the work tree is not there to check.
  [[ -f $f ]] && files+=("$f")
done < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc')

differ=()
broken=0
for f in "${files[@]}"; do
  if ! out=$(clang-format --dry-run -Werror "$f" 2>&1); then
    if [[ $out == *-Wclang-format-violations* ]]; then
      differ+=("$f")
    else  # not a difference: clang-format itself failed on this file
      printf 'format: %s: %s\n' "$f" "$out" >&2
      broken=1
    fi
  fi
done

if ((${#differ[@]})); then
  echo "format: ${#differ[@]} of ${#files[@]} files differ from .clang-format" \
    "(clang-format -i FILE fixes one):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
((broken == 0)) || exit 1
echo "format: all ${#files[@]} files match .clang-format"
