#!/usr/bin/env bash
# Runs every test program of a build whole, its tests shuffled, under each
# seed given, and prints a table: program, tests, seeds passed and failed.
#
#   scripts/shuffle_all.sh [-j N] [-R regex] [-o folder] seed...
#
# Each run starts in the folder and with the environment CTest gives the
# program, under a temporary HOME of its own; N runs at once (default 2).
# GL programs run on the display DISPLAY names (start an Xvfb first) and are
# left out without one. Every run's output is kept in the folder -o names
# (default a new temporary one), as <program>.<seed>.log. The build is
# build/ or $QV_BUILD_DIR; pin the script (taskset) as builds are pinned.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"
jobs=2
regex=""
out=""
while getopts "j:R:o:" option; do
  case "$option" in
  j) jobs="$OPTARG" ;;
  R) regex="$OPTARG" ;;
  o) out="$OPTARG" ;;
  *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -eq 0 ]; then
  echo "usage: $0 [-j N] [-R regex] [-o folder] seed..." >&2
  exit 2
fi
seeds=("$@")
[ -n "$out" ] || out="$(mktemp -d "${TMPDIR:-/tmp}/shuffle_all.XXXXXX")"
mkdir -p "$out"

# One line per program: program, working directory, whether it draws, and
# its environment entries, separated by tabs. The program of a GL test is
# the word after its display launcher.
list="$out/programs.tsv"
(cd "$build" && ctest --show-only=json-v1) | python3 -c '
import json, os, re, sys
regex = re.compile(sys.argv[1]) if sys.argv[1] else None
build = os.path.realpath(sys.argv[2])
programs = {}
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    if command and command[0].endswith("run-on-xvfb.sh"):
        command = command[1:]
    if not command or not os.path.realpath(command[0]).startswith(build + "/"):
        continue
    program = command[0]
    if not os.path.basename(program).endswith("_tests") or program in programs:
        continue
    if regex and not regex.search(os.path.basename(program)):
        continue
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    labels = properties.get("LABELS", [])
    environment = properties.get("ENVIRONMENT", [])
    programs[program] = [program, properties.get("WORKING_DIRECTORY", build),
                         "gl" if "gl" in labels else "-"] + environment
for fields in sorted(programs.values(), key=lambda f: os.path.basename(f[0])):
    print("\t".join(fields))
' "$regex" "$build" >"$list"

# One run: program, seed. Prints "<program> <seed> <tests> <PASS|FAIL|SKIP>".
run_one() {
  local program="$1" seed="$2" line folder draws home log status tests
  line="$(grep -P "^\Q$program\E\t" "$list")"
  IFS=$'\t' read -r -a fields <<<"$line"
  folder="${fields[1]}"
  draws="${fields[2]}"
  log="$out/$(basename "$program").$seed.log"
  if [ "$draws" = "gl" ] && [ -z "${DISPLAY:-}" ]; then
    echo "$(basename "$program") $seed 0 SKIP"
    return
  fi
  home="$(mktemp -d "${TMPDIR:-/tmp}/shuffle_home.XXXXXX")"
  status=0
  (cd "$folder" && env HOME="$home" "${fields[@]:3}" "$program" --gtest_shuffle --gtest_random_seed="$seed") \
    >"$log" 2>&1 || status=$?
  rm -rf "$home"
  tests="$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$log" | tail -n 1)"
  echo "$(basename "$program") $seed ${tests:-?} $([ "$status" -eq 0 ] && echo PASS || echo "FAIL($status)")"
}
export -f run_one
export list out

results="$out/results.txt"
for seed in "${seeds[@]}"; do
  cut -f1 "$list" | sed "s/\$/ $seed/"
done | xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$1"' | tee "$results"

echo
echo "Whole shuffled runs (logs in $out):"
python3 - "$results" "${seeds[@]}" <<'EOF'
import sys
results, seeds = sys.argv[1], sys.argv[2:]
table = {}
for line in open(results):
    program, seed, tests, outcome = line.split()
    row = table.setdefault(program, {"tests": "?", "passed": [], "failed": [], "skipped": []})
    if tests != "?" and tests != "0":
        row["tests"] = tests
    key = "passed" if outcome == "PASS" else "skipped" if outcome == "SKIP" else "failed"
    row[key].append(seed)
print(f"{'program':44} {'tests':>6}  passed  failed")
failed = False
for program in sorted(table):
    row = table[program]
    failed = failed or bool(row["failed"])
    note = " (no display)" if row["skipped"] else ""
    print(f"{program:44} {row['tests']:>6}  {len(row['passed'])}/{len(seeds):<4}  {' '.join(row['failed']) or '-'}{note}")
sys.exit(1 if failed else 0)
EOF
