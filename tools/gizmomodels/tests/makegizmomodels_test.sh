#!/usr/bin/env bash
# tools/gizmomodels/makegizmomodels.py on a copy of the checkout's data: an
# unchanged checkout stays unmodified (no file rewritten), and what was
# changed by hand (a model path, a model file, a missing setting) is put back
# with the rest of the manifest's text as it was.
# Argument: the source root.
set -uo pipefail
root="$1"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tools/gizmomodels"
cp "$root/tools/gizmomodels/makegizmomodels.py" "$work/tools/gizmomodels/"
cp -r "$root/data" "$work/data"
manifest="$work/data/DorvaleServerSparseDevice.json"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
generate() {
  python3 "$work/tools/gizmomodels/makegizmomodels.py" >"$work/out" 2>&1 || fail "the generator failed: $(cat "$work/out")"
}
same_as_checkout() {
  diff -r "$root/data" "$work/data" >"$work/diff" || fail "$1: $(head -20 "$work/diff")"
}

# 1. An unchanged checkout: nothing differs, nothing is written.
touch -d '2000-01-01' "$work/stamp"
find "$work/data" -exec touch -d '2000-01-01' {} +
generate
same_as_checkout "an unchanged checkout changed"
written="$(find "$work/data" -type f -newer "$work/stamp" | awk 'NR <= 3')"
[ -z "$written" ] || fail "rewrote unchanged files: $written"

# 2. A model path set by hand and a model file edited: put back as they were.
sed -i 's|"HeadposeGizmoWearableModel": "models/gizmos/headset.obj"|"HeadposeGizmoWearableModel": "models/mine.obj"|' \
  "$manifest"
grep -qF '"models/mine.obj"' "$manifest" || fail "the manifest has no HeadposeGizmoWearableModel setting"
echo "v 0 0 0" >>"$work/data/models/gizmos/arrow_x.obj"
generate
same_as_checkout "changes by hand were not put back"

# 3. A setting missing from both lists: added, and every other line as it was.
python3 - "$manifest" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path).read()
text = re.sub(r'\n\s*"CompassGizmoZAxisModel": \{[^}]*\},', "", text)
text = re.sub(r'\n\s*"CompassGizmoZAxisModel": "[^"]*",', "", text)
open(path, "w").write(text)
PY
cp "$manifest" "$work/before.json"
generate
python3 - "$root/data/DorvaleServerSparseDevice.json" "$manifest" <<'PY' || fail "the missing setting was not restored"
import json, sys
checkout, generated = (json.load(open(p)) for p in sys.argv[1:])
sys.exit(0 if checkout == generated else 1)
PY
# Against the file it read: the two members added, each after a line that
# only gained its comma.
diff "$work/before.json" "$manifest" >"$work/diff"
removed="$(grep '^< ' "$work/diff" | sed 's/^< //; s/$/,/')"
added="$(grep '^> ' "$work/diff" | sed 's/^> //')"
[ "$(grep -c . <<<"$removed")" -eq 2 ] || fail "lines other than two ends changed: $(cat "$work/diff")"
while IFS= read -r line; do
  grep -qxF -- "$line" <<<"$added" || fail "'$line' lost more than a comma: $(cat "$work/diff")"
done <<<"$removed"
[ "$(grep -c CompassGizmoZAxisModel <<<"$added")" -eq 2 ] || fail "not the two members added: $(cat "$work/diff")"

[ "$failures" -eq 0 ] || exit 1
echo "makegizmomodels: all checks passed"
