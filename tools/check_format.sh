#!/usr/bin/env bash
# Checks that every tracked C++ source and header is formatted as .clang-format
# says, and runs shellcheck over every tracked shell script. Changes nothing:
# lists the files that differ and shellcheck's findings, and fails if there
# are any.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in clang-format shellcheck; do
  if ! command -v "$tool" >/dev/null; then
    echo "format: $tool is not installed (tools/setup.sh --group test installs it)" >&2
    exit 1
  fi
done

tracked() { # pattern... -> the tracked files still there, NUL-separated
  local f
  while IFS= read -r -d '' f; do
    # A tracked file deleted in the work tree is not there to check.
    [[ -f $f ]] && printf '%s\0' "$f"
  done < <(git ls-files -z -- "$@")
}

files=()
while IFS= read -r -d '' f; do files+=("$f"); done < <(tracked '*.cpp' '*.hpp' '*.h' '*.cc')

# One clang-format for all files: a process per file costs a hundred times
# more. With one report per file, each difference is three lines: where, the
# source line and a caret. Any other line is clang-format failing on a file.
differ=()
broken=()
if ((${#files[@]})); then
  status=0
  out=$(clang-format --dry-run -Werror --ferror-limit=1 -- "${files[@]}" 2>&1) || status=$?
  violation='^(.+):[0-9]+:[0-9]+: (error|warning): code should be clang-formatted \[-Wclang-format-violations\]$'
  skip=0
  while IFS= read -r line; do
    if ((skip > 0)); then
      skip=$((skip - 1))
    elif [[ $line =~ $violation ]]; then
      differ+=("${BASH_REMATCH[1]}")
      skip=2
    elif [[ -n $line ]]; then
      broken+=("$line")
    fi
  done <<<"$out"
  if ((status != 0 && ${#differ[@]} == 0 && ${#broken[@]} == 0)); then
    broken+=("clang-format ended with status $status and said nothing")
  fi
fi

failed=0
if ((${#broken[@]})); then
  printf 'format: clang-format: %s\n' "${broken[@]}" >&2
  failed=1
fi
if ((${#differ[@]})); then
  echo "format: ${#differ[@]} of ${#files[@]} files differ from .clang-format" \
    "(clang-format -i FILE fixes one):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  failed=1
else
  echo "format: all ${#files[@]} files match .clang-format"
fi

scripts=()
while IFS= read -r -d '' f; do scripts+=("$f"); done < <(tracked '*.sh' .ci/run)
if ((${#scripts[@]})); then
  if findings=$(shellcheck --format=gcc -- "${scripts[@]}" 2>&1); then
    echo "format: shellcheck finds nothing in ${#scripts[@]} shell scripts"
  else
    echo "format: shellcheck's findings in the shell scripts:" >&2
    mapfile -t lines <<<"$findings"
    printf '  %s\n' "${lines[@]}" >&2
    failed=1
  fi
fi
exit "$failed"
