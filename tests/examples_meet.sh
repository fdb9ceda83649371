#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# examples_meet.sh C_EXAMPLE LUA_EXAMPLE HOST PORT
# The C and LuaJIT examples at once, both given room MEET: each must see its
# own partner's poses and the other example's players' too.
set -euo pipefail
c_example=$1 lua_example=$2 host=$3 port=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$c_example" "$host" "$port" MEET > "$dir/c" 2>&1 &
c_pid=$!
luajit "$lua_example" "$host" "$port" MEET > "$dir/lua" 2>&1 || { cat "$dir/lua"; exit 1; }
wait $c_pid || { cat "$dir/c"; exit 1; }
cat "$dir/c" "$dir/lua"
# "alice saw P poses from bob (session N), A in all; ...": A well above P
# means the other example's players were heard.
for f in "$dir/c" "$dir/lua"; do
  awk '/ in all/ { split($0, w, " "); p = w[3]; for (i = 1; i < NF; i++) if ($(i+1) == "in") a = $i;
                   sub(",", "", a); if (a + 0 < p + 30) exit 1; found = 1 }
       END { exit found ? 0 : 1 }' "$f" || { echo "$f: no poses from the other example"; exit 1; }
done
