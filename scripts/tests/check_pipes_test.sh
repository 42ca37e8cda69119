#!/usr/bin/env bash
# Runs check_pipes.sh on small scripts it writes, one per case, and fails
# when the check's verdict or its message is not the expected one; then runs
# each pipe shape the check refuses under pipefail, to show it fails a good
# run, and the form that replaces it, to show that one does not.
# Usage: check_pipes_test.sh CHECK (the path of check_pipes.sh)
set -uo pipefail

check="${1:?usage: check_pipes_test.sh CHECK}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# name | the script's lines (\n between them, printf %b; line 1 is the
# #! line) | exit code | text the output holds (no '|' in it)
kCases=(
  "head after sort|set -euo pipefail\nsort -rn log | head -10|1|script.sh:3: a pipe into head -10: head may stop"
  "grep -q in a condition|set -euo pipefail\nif dpkg-query -W x | grep -q ok; then :; fi|1|grep -q may stop"
  "grep with its options joined|set -uo pipefail\nlist | grep -Fq name|1|grep -Fq may stop"
  "grep -m|set -o pipefail\nlist | grep -m1 name|1|grep -m1 may stop"
  "awk that exits, in a substitution in quotes|set -euo pipefail\na=\"\$(list | awk '\$1 == n { print \$2; exit }')\"|1|awk with exit may stop"
  "sed that quits|set -euo pipefail\nlist | sed -n '1p;q'|1|sed with q may stop"
  "a pipe continued on the next line|set -euo pipefail\nfind . -type f |\n  head -3|1|script.sh:3: a pipe into head -3"
  "a pipe after a redirection|set -euo pipefail\nmake 2>&1 | head|1|head may stop"
  "grep that reads everything|set -euo pipefail\nlist | grep name >/dev/null|0|no pipe"
  "awk that reads everything|set -euo pipefail\nlist | awk 'NR <= 10'|0|no pipe"
  "sed that prints a range|set -euo pipefail\nlist | sed -n '/^Why/,\$p'|0|no pipe"
  "head without a pipe|set -euo pipefail\nhead -3 file\ngrep -q x file|0|no pipe"
  "or, not a pipe|set -euo pipefail\ntrue || head -3 file|0|no pipe"
  "a pipe in quotes and comments|set -euo pipefail\necho 'a | head' \"b | grep -q c\" # d | head|0|no pipe"
  "a here-document's text|set -euo pipefail\ncat <<'EOF'\nit's | head\nEOF\nsort x | uniq|0|no pipe"
  "no pipefail|set -eu\nsort -rn log | head -10|0|no pipe"
)

failures=0
for i in "${!kCases[@]}"; do
  # The lines hold '|' of their own: they are what lies between the name
  # and the last two fields.
  name="${kCases[$i]%%|*}"
  rest="${kCases[$i]#*|}"
  wantText="${rest##*|}"
  rest="${rest%|*}"
  wantCode="${rest##*|}"
  body="${rest%|*}"
  dir="$work/case$i"
  mkdir -p "$dir"
  printf '%b\n' "#!/usr/bin/env bash\n$body" >"$dir/script.sh"
  output="$("$check" "$dir" "$dir/script.sh" 2>&1)"
  code=$?
  if [[ "$code" != "$wantCode" || "$output" != *"$wantText"* ]]; then
    echo "FAILED: $name: exit $code (want $wantCode), output:"
    echo "$output"
    failures=$((failures + 1))
  fi
done

# A script that cannot be read is an error, not a pass.
"$check" "$work" "$work/none.sh" >/dev/null 2>&1
code=$?
if [[ "$code" != 2 ]]; then
  echo "FAILED: a missing script: exit $code (want 2)"
  failures=$((failures + 1))
fi

# What the check guards against: a writer with more to write than a pipe
# holds, a reader that stops early. Each refused shape ends a good run with
# 141; each replacement with 0.
writer="seq 200000"
for shape in "head -1" "grep -q 1" "awk '{ print; exit }'" "sed q"; do
  bash -c "set -o pipefail; $writer | $shape >/dev/null"
  code=$?
  if [[ "$code" != 141 ]]; then
    echo "FAILED: '$writer | $shape' under pipefail ended with $code, not 141: the check guards nothing there"
    failures=$((failures + 1))
  fi
done
for shape in "awk 'NR <= 1'" "grep 1 >/dev/null" "awk '!done { print; done = 1 }'" "sed -n 1p"; do
  bash -c "set -o pipefail; $writer | $shape >/dev/null"
  code=$?
  if [[ "$code" != 0 ]]; then
    echo "FAILED: '$writer | $shape' under pipefail ended with $code, not 0"
    failures=$((failures + 1))
  fi
done

total=$((${#kCases[@]} + 9))
if [ "$failures" -ne 0 ]; then
  echo "$failures of $total checks failed"
  exit 1
fi
echo "all $total checks passed"
