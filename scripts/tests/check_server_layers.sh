#!/usr/bin/env bash
# Fails when a lower server library includes or links a higher one.
#
# Usage: check_server_layers.sh ROOT [LINKS]
#   ROOT   the repository root (the folder holding dorvaleserver/).
#   LINKS  a file of lines "library: linked linked ...", each library's
#          direct links (the build writes it: dorvaleserver/CMakeLists.txt).
# Prints every violation, one a line, and exits 1 when there is one; exits 2
# when ROOT or LINKS cannot be read.
#
# The server's libraries, lowest first, each with its folders and the first
# component of its include path. A library may include and link the ones
# below it; the model-import library shares the scene's folder and headers.
# Tests (dorvaleserver/tests, dorvaleserver/testsupport) are no library and
# may include anything.
set -euo pipefail

kLayers=(
  "dorvalemodelimport||"
  "dorvalescene|dorvaleserver/scene|dorvalescene"
  "dorvalegeometry|dorvaleserver/geometry|dorvalegeometry"
  "dorvalesensing|dorvaleserver/sensing|dorvalesensing"
  "dorvaleloaders|dorvaleserver/loaders|dorvaleloaders"
  "dorvaleserver|dorvaleserver/include dorvaleserver/source|dorvaleserver"
)

root="${1:?usage: check_server_layers.sh ROOT [LINKS]}"
links="${2:-}"
if [[ ! -d "$root/dorvaleserver" ]]; then
  echo "check_server_layers: $root holds no dorvaleserver/" >&2
  exit 2
fi
if [[ -n "$links" && ! -r "$links" ]]; then
  echo "check_server_layers: cannot read the links file $links" >&2
  exit 2
fi

declare -A rank=()      # library -> its place, 0 lowest
declare -A prefixRank=() # include path's first component -> place
for i in "${!kLayers[@]}"; do
  IFS='|' read -r lib _ prefix <<<"${kLayers[$i]}"
  rank[$lib]=$i
  [[ -n "$prefix" ]] && prefixRank[$prefix]=$i
done

violations=0
kIncludeLine='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*)[>"]'

# Includes: every #include in a library's folders whose path starts with a
# higher library's include path.
for i in "${!kLayers[@]}"; do
  IFS='|' read -r lib folders _ <<<"${kLayers[$i]}"
  for folder in $folders; do
    [[ -d "$root/$folder" ]] || continue
    # grep prints file:line:text; 1 (no match) is not an error.
    while IFS= read -r hit; do
      file="${hit%%:*}"
      rest="${hit#*:}"
      line="${rest%%:*}"
      text="${rest#*:}"
      [[ "$text" =~ $kIncludeLine ]] || continue
      path="${BASH_REMATCH[1]}"
      first="${path%%/*}"
      [[ "$first" == "$path" ]] && continue
      target="${prefixRank[$first]:-}"
      if [[ -n "$target" && "$target" -gt "$i" ]]; then
        IFS='|' read -r higher _ <<<"${kLayers[$target]}"
        echo "${file#"$root"/}:$line: $lib includes <$path> of $higher, a higher library"
        violations=$((violations + 1))
      fi
    done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.inl' \
               '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$root/$folder" || true)
  done
done

# Links: a library's direct links that name a higher library.
if [[ -n "$links" ]]; then
  while IFS= read -r entry; do
    [[ "$entry" == *:* ]] || continue
    lib="${entry%%:*}"
    place="${rank[$lib]:-}"
    [[ -n "$place" ]] || continue
    for linked in ${entry#*:}; do
      # A target linked from another folder carries a ::@(id) suffix.
      linked="${linked%%::@*}"
      [[ -n "$linked" ]] || continue
      target="${rank[$linked]:-}"
      if [[ -n "$target" && "$target" -gt "$place" ]]; then
        echo "$lib links $linked, a higher library"
        violations=$((violations + 1))
      fi
    done
  done <"$links"
fi

if ((violations > 0)); then
  echo "check_server_layers: $violations reach(es) up from a lower server library" >&2
  exit 1
fi
echo "check_server_layers: no server library reaches up"
