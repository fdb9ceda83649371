#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# doc_links_test.sh SOURCE_DIR: every relative link in README.md and docs/
# points at a file that exists (anchors are not checked).
set -euo pipefail
cd "$1"
fail=0
checked=0
for doc in README.md docs/*.md; do
  dir=$(dirname "$doc")
  # [text](target) across the file; links may not wrap inside the target.
  while IFS= read -r target; do
    case "$target" in
      http://*|https://*|mailto:*|\#*) continue ;;
    esac
    path=${target%%#*}
    checked=$((checked + 1))
    if [ ! -e "$dir/$path" ]; then
      echo "$doc: link to $target: no such file"
      fail=1
    fi
  done < <(grep -o '\](\([^)]*\))' "$doc" | sed 's/^](\(.*\))$/\1/')
done
echo "$checked relative link(s) checked"
[ "$checked" -gt 0 ] || { echo "no links found: the pattern is broken"; exit 1; }
exit $fail
