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
# components of its include paths (its own and its test support's). A library
# may include and link the ones below it. A library's tests and test support
# sit in its folders (tests/, testsupport/) and keep to its layer: they
# include and link only it and what is below it. A target takes the place of
# the library it is named after: the library itself or a name starting with
# the library's and "_" (dorvalescene_tests, dorvalescene_testsupport). A
# quoted include is also followed to the file it names, relative to the
# including file ("../../loaders/include/..."): it may not land in a higher
# library's folder.
#
# The libraries below sensing (the model import, the scene, the geometry)
# know no device kind either: they include no header of one (a path starting
# "<kind>sparsedevice/", headposesparsedevice/ say; the devices' common
# sparsedevice/ is not a kind) and link none.
set -euo pipefail

kLayers=(
  "dorvalemodelimport|dorvaleserver/modelimport|dorvalemodelimport dorvalemodelimporttestsupport"
  "dorvalescene|dorvaleserver/scene|dorvalescene dorvalescenetestsupport"
  "dorvalegeometry|dorvaleserver/geometry|dorvalegeometry dorvalegeometrytestsupport"
  "dorvalesensing|dorvaleserver/sensing|dorvalesensing dorvalesensingtestsupport"
  "dorvaleloaders|dorvaleserver/loaders|dorvaleloaders dorvaleloaderstestsupport"
  "dorvaleserver|dorvaleserver/include dorvaleserver/source dorvaleserver/tests|dorvaleserver"
)

# The first library that may know the device kinds.
kFirstKindAware="dorvalesensing"
# A device kind's library and include path's first component.
kDeviceKind='^[a-z]+sparsedevice$'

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

declare -A rank=()       # library -> its place, 0 lowest
declare -A prefixRank=() # include path's first component -> place
declare -a folderRank=() # "folder|place", a library's folders
for i in "${!kLayers[@]}"; do
  IFS='|' read -r lib folders prefixes <<<"${kLayers[$i]}"
  rank[$lib]=$i
  for prefix in $prefixes; do
    prefixRank[$prefix]=$i
  done
  for folder in $folders; do
    folderRank+=("$folder|$i")
  done
done

kindAware="${rank[$kFirstKindAware]}"

# The place of a target: its library's, by name; empty for any other.
TargetRank() {
  local target="$1" lib
  for lib in "${!rank[@]}"; do
    if [[ "$target" == "$lib" || "$target" == "${lib}_"* ]]; then
      echo "${rank[$lib]}"
      return
    fi
  done
}

# The place of the library whose folders hold path (relative to the root,
# normalised); empty when none does.
FolderRank() {
  local path="$1" entry folder
  for entry in "${folderRank[@]}"; do
    folder="${entry%%|*}"
    if [[ "$path" == "$folder/"* ]]; then
      echo "${entry##*|}"
      return
    fi
  done
}

violations=0
kIncludeLine='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]*)[>"]'
kQuotedInclude='^[[:space:]]*#[[:space:]]*include[[:space:]]*"'

# Includes: every #include in a library's folders whose path starts with a
# higher library's include path, or that leads into a higher library's
# folders from the including file's own.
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
      target=""
      if [[ "$first" != "$path" ]]; then
        target="${prefixRank[$first]:-}"
      fi
      # A quoted include relative to its file: the folder it lands in.
      if [[ -z "$target" && "$text" =~ $kQuotedInclude && "$path" == *..* ]]; then
        landed="$(realpath -m -s --relative-to="$root" "$(dirname "$file")/$path")"
        target="$(FolderRank "$landed")"
      fi
      if [[ -n "$target" && "$target" -gt "$i" ]]; then
        IFS='|' read -r higher _ <<<"${kLayers[$target]}"
        echo "${file#"$root"/}:$line: $lib includes <$path> of $higher, a higher library"
        violations=$((violations + 1))
      elif [[ "$i" -lt "$kindAware" && "$first" != "$path" && "$first" =~ $kDeviceKind ]]; then
        echo "${file#"$root"/}:$line: $lib includes <$path> of the device kind $first"
        violations=$((violations + 1))
      fi
    done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.inl' \
               '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$root/$folder" || true)
  done
done

# Links: a target's direct links that name a higher library's target.
if [[ -n "$links" ]]; then
  while IFS= read -r entry; do
    [[ "$entry" == *:* ]] || continue
    lib="${entry%%:*}"
    place="$(TargetRank "$lib")"
    [[ -n "$place" ]] || continue
    for linked in ${entry#*:}; do
      # A target linked from another folder carries a ::@(id) suffix.
      linked="${linked%%::@*}"
      [[ -n "$linked" ]] || continue
      target="$(TargetRank "$linked")"
      if [[ -n "$target" && "$target" -gt "$place" ]]; then
        echo "$lib links $linked, a higher library"
        violations=$((violations + 1))
      elif [[ "$place" -lt "$kindAware" && "$linked" =~ $kDeviceKind ]]; then
        echo "$lib links $linked, a device kind"
        violations=$((violations + 1))
      fi
    done
  done <"$links"
fi

if ((violations > 0)); then
  echo "check_server_layers: $violations reach(es) up from a lower server library or to a device kind" >&2
  exit 1
fi
echo "check_server_layers: no server library reaches up"
