#!/usr/bin/env bash
# Fails when a C++ source differs from what clang-format makes of it (the root .clang-format). The
# generated character-set tables are left as their generators write them.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.cc' '*.h' | grep -v -E '^support/cjk_tables/|^support/charcvt_single_tables\.cc$' |
  xargs clang-format --dry-run --Werror
echo "format: clean"
