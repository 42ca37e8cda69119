#!/usr/bin/env bash
# Runs every test program of a build whole, its tests shuffled, under each
# seed given, and prints a table: program, tests, seeds passed and failed.
#
#   scripts/shuffle_all.sh [-j N] [-R regex] [-o folder] seed...
#
# Each run starts in the folder and with the environment CTest gives the
# program, under a temporary HOME of its own, and is bounded as CTest bounds
# it: by the TIMEOUT of the program's whole run ("<program>.whole"), or, for a
# program CTest does not run whole, by the sum of its tests' TIMEOUTs (a test
# without one takes CTest's default: the build's DartConfiguration.tcl
# "TimeOut", else 10,000,000 s). A run that outlasts its bound is ended (its
# process group: TERM, KILL 10 s later) and counts as failed. N runs at once
# (default 2). GL programs run on the display DISPLAY names (start an Xvfb
# first) and are left out without one. Every run's output is kept in the
# folder -o names (default a new temporary one), as <program>.<seed>.log; each
# failed run is listed at the end with the command that repeats it. The build
# is build/ or $QV_BUILD_DIR; pin the script (taskset) as builds are pinned.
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

# One line per program: program, working directory, whether it draws, its
# time-out in seconds, and its environment entries (CTest's ENVIRONMENT, then
# its ENVIRONMENT_MODIFICATION applied to this script's environment),
# separated by tabs. The program of a GL test is the word after its display
# launcher.
list="$out/programs.tsv"
(cd "$build" && ctest --show-only=json-v1) | python3 -c '
import json, os, re, sys
regex = re.compile(sys.argv[1]) if sys.argv[1] else None
build = os.path.realpath(sys.argv[2])
# CTest'"'"'s time-out for a test without one: the dashboard configuration'"'"'s,
# else its built-in one.
default_timeout = 10000000.0
try:
    with open(os.path.join(build, "DartConfiguration.tcl")) as dart:
        for line in dart:
            if line.startswith("TimeOut:") and line.split(":", 1)[1].strip():
                default_timeout = float(line.split(":", 1)[1])
except OSError:
    pass

def modified(environment, modifications):
    """CTest'"'"'s ENVIRONMENT_MODIFICATION entries (name=op:value) applied."""
    values = dict(os.environ)
    values.update(entry.split("=", 1) for entry in environment if "=" in entry)
    changed = {entry.split("=", 1)[0] for entry in environment if "=" in entry}
    for entry in modifications:
        name, rest = entry.split("=", 1)
        op, _, value = rest.partition(":")
        old = values.get(name)
        if op == "reset":
            new = os.environ.get(name)
        elif op == "set":
            new = value
        elif op == "unset":
            new = None
        elif op == "string_append":
            new = (old or "") + value
        elif op == "string_prepend":
            new = value + (old or "")
        elif op in ("path_list_append", "cmake_list_append"):
            separator = ":" if op.startswith("path") else ";"
            new = old + separator + value if old else value
        elif op in ("path_list_prepend", "cmake_list_prepend"):
            separator = ":" if op.startswith("path") else ";"
            new = value + separator + old if old else value
        else:
            continue
        if new is None:
            values.pop(name, None)
        else:
            values[name] = new
        changed.add(name)
    return [name + "=" + values[name] for name in sorted(changed) if name in values]

programs = {}
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    if command and command[0].endswith("run-on-xvfb.sh"):
        command = command[1:]
    if not command or not os.path.realpath(command[0]).startswith(build + "/"):
        continue
    program = command[0]
    if not os.path.basename(program).endswith("_tests"):
        continue
    if regex and not regex.search(os.path.basename(program)):
        continue
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    timeout = float(properties.get("TIMEOUT") or 0) or default_timeout
    row = programs.get(program)
    if row is None:
        labels = properties.get("LABELS", [])
        environment = modified(properties.get("ENVIRONMENT", []), properties.get("ENVIRONMENT_MODIFICATION", []))
        row = programs[program] = {"fields": [program, properties.get("WORKING_DIRECTORY", build),
                                              "gl" if "gl" in labels else "-"],
                                   "environment": environment, "whole": None, "summed": 0.0}
    if test["name"].endswith(".whole"):
        row["whole"] = timeout
    else:
        row["summed"] += timeout
for row in sorted(programs.values(), key=lambda r: os.path.basename(r["fields"][0])):
    timeout = row["whole"] if row["whole"] is not None else row["summed"]
    print("\t".join(row["fields"] + ["%d" % max(1, round(timeout))] + row["environment"]))
' "$regex" "$build" >"$list"

# One run: program, seed. Prints "<program> <seed> <tests> <outcome>", the
# outcome PASS, FAIL(<exit code>), TIMEOUT(<seconds>) or SKIP.
run_one() {
  local program="$1" seed="$2" line folder draws limit home log status tests started elapsed
  line="$(grep -P "^\Q$program\E\t" "$list")"
  IFS=$'\t' read -r -a fields <<<"$line"
  folder="${fields[1]}"
  draws="${fields[2]}"
  limit="${fields[3]}"
  log="$out/$(basename "$program").$seed.log"
  if [ "$draws" = "gl" ] && [ -z "${DISPLAY:-}" ]; then
    echo "$(basename "$program") $seed 0 SKIP"
    return
  fi
  home="$(mktemp -d "${TMPDIR:-/tmp}/shuffle_home.XXXXXX")"
  status=0
  started="$(date +%s)"
  # timeout runs the program in a process group of its own and signals the
  # whole group, so what the program started ends with it.
  (cd "$folder" && exec env HOME="$home" "${fields[@]:4}" \
    timeout -k 10 "$limit" "$program" --gtest_shuffle --gtest_random_seed="$seed") \
    >"$log" 2>&1 </dev/null || status=$?
  elapsed=$(($(date +%s) - started))
  rm -rf "$home"
  tests="$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran\..*/\1/p' "$log" | tail -n 1)"
  local outcome=PASS
  if { [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; } && [ "$elapsed" -ge "$limit" ]; then
    outcome="TIMEOUT($limit)"
    echo "shuffle_all: ended after its time-out of $limit s" >>"$log"
  elif [ "$status" -ne 0 ]; then
    outcome="FAIL($status)"
  fi
  echo "$(basename "$program") $seed ${tests:-?} $outcome"
}
export -f run_one
export list out

results="$out/results.txt"
for seed in "${seeds[@]}"; do
  cut -f1 "$list" | sed "s/\$/ $seed/"
done | xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$1"' | tee "$results"

echo
echo "Whole shuffled runs (logs in $out):"
python3 - "$results" "$list" "${DISPLAY:-}" "${seeds[@]}" <<'EOF'
import os, shlex, sys
results, listing, display, seeds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
programs = {}
for line in open(listing):
    fields = line.rstrip("\n").split("\t")
    programs[os.path.basename(fields[0])] = fields
table = {}
failures = []
for line in open(results):
    program, seed, tests, outcome = line.split()
    row = table.setdefault(program, {"tests": "?", "passed": [], "failed": [], "skipped": []})
    if tests != "?" and tests != "0":
        row["tests"] = tests
    key = "passed" if outcome == "PASS" else "skipped" if outcome == "SKIP" else "failed"
    row[key].append(seed + ("(timeout)" if outcome.startswith("TIMEOUT") else ""))
    if key == "failed":
        failures.append((program, seed, outcome))
print(f"{'program':44} {'tests':>6}  passed  failed")
for program in sorted(table):
    row = table[program]
    note = " (no display)" if row["skipped"] else ""
    print(f"{program:44} {row['tests']:>6}  {len(row['passed'])}/{len(seeds):<4}  {' '.join(row['failed']) or '-'}{note}")
if failures:
    print("\nFailed runs, each with the command that repeats it:")
for program, seed, outcome in sorted(failures):
    path, folder, draws, limit = programs[program][:4]
    environment = programs[program][4:]
    if draws == "gl" and display:
        environment = environment + ["DISPLAY=" + display]
    what = f"timed out after {limit} s" if outcome.startswith("TIMEOUT") else f"exit code {outcome[5:-1]}"
    print(f"{program} seed {seed}: {what}; log {os.path.join(os.path.dirname(results), program + '.' + seed + '.log')}")
    words = ["env", 'HOME="$(mktemp -d)"'] + [shlex.quote(e) for e in environment] + \
        ["timeout", "-k", "10", limit, shlex.quote(path), "--gtest_shuffle", f"--gtest_random_seed={seed}"]
    print(f"  (cd {shlex.quote(folder)} && " + " ".join(words) + ")")
sys.exit(1 if failures else 0)
EOF
