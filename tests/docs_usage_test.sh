#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# docs_usage_test.sh SOURCE_DIR TARNWICK: the usage block in
# docs/operators.md is exactly what `tarnwick --help` prints, so the page
# cannot fall behind the program's options.
set -uo pipefail
block=$(awk '/^## Usage$/ {u = 1; next} u && /^```$/ {if (f) exit; f = 1; next} f' \
  "$1/docs/operators.md")
help=$("$2" --help)
if [ "$block" != "$help" ]; then
  echo "docs/operators.md's usage block differs from tarnwick --help:"
  diff <(echo "$help") <(echo "$block")
  exit 1
fi
echo "ok: $(wc -l <<<"$help") lines match"
