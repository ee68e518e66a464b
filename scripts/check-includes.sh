#!/usr/bin/env bash
# Lists the quoted includes of every source and header under src/ and fails
# when one reaches a folder above its own. The folders are layers, lowest
# first: base < remote < objects < kra < repo < worktree < sharing < cli < bin; a file may
# include headers of its own folder and of lower ones. Includes are written
# from src/ ("repo/repo.hpp"); a bare name is a header of the file's own
# folder, or of a library when no such file exists there. Inside a folder,
# no two modules (a header with its source) may include each other.
#   --list   also print every include with the folders it joins
set -euo pipefail
cd "$(dirname "$0")/.."
layers=(base remote objects kra repo worktree sharing cli bin)
list=0
[ "${1:-}" = "--list" ] && list=1

rank_of() {
  local i
  for i in "${!layers[@]}"; do
    if [ "${layers[$i]}" = "$1" ]; then echo "$i"; return; fi
  done
  echo -1
}

bad=0
count=0
declare -A edges=()
while IFS= read -r -d '' file; do
  rel="${file#src/}"
  if [ "$rel" = "${rel%%/*}" ]; then
    echo "includes: $file lies outside the layer folders (${layers[*]})" >&2
    bad=$((bad + 1))
    continue
  fi
  folder="${rel%%/*}"
  own=$(rank_of "$folder")
  if [ "$own" -lt 0 ]; then
    echo "includes: $file lies in src/$folder, which is no layer (${layers[*]})" >&2
    bad=$((bad + 1))
    continue
  fi
  while IFS= read -r line; do
    lineno="${line%%:*}"
    [[ "$line" =~ \"([^\"]*)\" ]] && target="${BASH_REMATCH[1]}"
    count=$((count + 1))
    if [ "$target" = "${target%%/*}" ]; then
      [ "$list" = 1 ] && echo "$file:$lineno $target ($folder)"
      [ -f "src/$folder/$target" ] && edges["${rel%.*}|$folder/${target%.*}"]=1
      continue
    fi
    [ "${target%%/*}" = "$folder" ] && edges["${rel%.*}|${target%.*}"]=1
    to="${target%%/*}"
    r=$(rank_of "$to")
    if [ "$r" -lt 0 ]; then
      [ "$list" = 1 ] && echo "$file:$lineno $target (library)"
      continue
    fi
    [ "$list" = 1 ] && echo "$file:$lineno $target ($folder -> $to)"
    if [ "$r" -gt "$own" ]; then
      echo "includes: $file:$lineno includes \"$target\": $folder may not include $to (order: ${layers[*]})" >&2
      bad=$((bad + 1))
    elif [ ! -f "src/$target" ]; then
      echo "includes: $file:$lineno includes \"$target\", which is not under src/" >&2
      bad=$((bad + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find src -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 | sort -z)

for e in "${!edges[@]}"; do
  from="${e%%|*}" to="${e#*|}"
  if [ "$from" \< "$to" ] && [ -n "${edges[$to|$from]:-}" ]; then
    echo "includes: src/$from and src/$to include each other" >&2
    bad=$((bad + 1))
  fi
done

if [ "$bad" -gt 0 ]; then
  echo "includes: $bad problem(s) in $count quoted includes" >&2
  exit 1
fi
echo "includes: $count quoted includes, none reaches a higher folder, no two modules of a folder include each other"
