#!/usr/bin/env bash
# lint.sh: the repository's own habits, checked. C++ formatted as
# .clang-format says, Python without pyflakes findings, shell scripts
# without shellcheck findings. Exits non-zero, naming the files, otherwise.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# Every file of a kind in the checkout (the tracked ones in a git checkout).
files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- "$@"
  else
    local pattern
    for pattern in "$@"; do find . -path ./build -prune -o -name "$pattern" -print; done
  fi
}

status=0
format=$(command -v clang-format-14 || command -v clang-format)
# startup/asm.h holds assembler macros, not C++.
mapfile -t cxx < <(files '*.cpp' '*.h' | grep -v '^startup/asm\.h$')
"$format" --dry-run --Werror "${cxx[@]}" || { echo "lint: clang-format would change the files above (run $format -i on them)" >&2; status=1; }

mapfile -t python < <(files '*.py')
pyflakes3 "${python[@]}" || { echo "lint: pyflakes findings above" >&2; status=1; }

mapfile -t shell < <(files '*.sh'; echo run; echo test; echo bench; echo .ci/run)
shellcheck "${shell[@]}" || { echo "lint: shellcheck findings above" >&2; status=1; }
exit $status
