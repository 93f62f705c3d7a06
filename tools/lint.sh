#!/usr/bin/env bash
# lint.sh: the repository's own habits, checked. C++ formatted as
# .clang-format says, Python without pyflakes findings, shell scripts
# without shellcheck findings. Exits non-zero, naming the files, otherwise.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# Every file of a kind in the checkout, as paths relative to it: git's list
# in a git checkout (tracked and new files, not the ignored ones), otherwise
# every such file outside build/, listed the same way.
files() {
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
    git ls-files --cached --others --exclude-standard -- "$@"
  else
    local pattern
    for pattern in "$@"; do
      find . -path ./build -prune -o -path ./.git -prune -o -type f -name "$pattern" -print
    done | sed 's|^\./||' | sort -u
  fi
}

status=0
# lint_with CHECKER KIND FILE...: runs CHECKER over the files (there must be
# some: a stage that checks nothing passes for the wrong reason).
lint_with() {
  local checker=$1 kind=$2
  shift 2
  if [ $# -eq 0 ]; then
    echo "lint: found no $kind files to check in $top" >&2
    status=1
    return 0
  fi
  "$checker" "$@" || { echo "lint: $kind: $checker findings above" >&2; status=1; }
}

format=$(command -v clang-format) ||
  { echo "lint: clang-format is not installed (./test installs it)" >&2; exit 1; }
# startup/asm.h holds assembler macros, not C++: clang-format would break it.
mapfile -t cxx < <(files '*.cpp' '*.h' | grep -vx 'startup/asm\.h')
if [ ${#cxx[@]} -eq 0 ]; then
  echo "lint: found no C++ files to check in $top" >&2
  status=1
elif ! out=$("$format" --dry-run --Werror "${cxx[@]}" 2>&1); then
  printf '%s\n' "$out" >&2
  mapfile -t changed < <(printf '%s\n' "$out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
  echo "lint: clang-format would change ${changed[*]:-the files above}; run: $format -i ${changed[*]:-FILE...}" >&2
  status=1
fi

mapfile -t python < <(files '*.py')
lint_with pyflakes3 Python "${python[@]}"

mapfile -t shell < <(files '*.sh'; printf '%s\n' run test bench .ci/run)
lint_with shellcheck shell "${shell[@]}"
exit $status
