#!/usr/bin/env bash
# Finds pipes that fail a good run: in a script that sets pipefail, a command
# that may stop reading before the one writing into it ends (head, grep -q or
# -m, awk with exit, sed with q) kills the writer with SIGPIPE, and the pipe,
# the script with it, ends with 141 although nothing went wrong.
# Usage: check_pipes.sh ROOT [FILE...]; without files it checks every shell
# script under ROOT's scripts/, .ci/, cmake/ and tools/. Exit 0 when none is
# found, 1 when one is (each named as file:line), 2 when a file cannot be
# read.
set -euo pipefail

root="${1:?usage: check_pipes.sh ROOT [FILE...]}"
shift
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  while IFS= read -r -d '' file; do
    case "$file" in
    *.sh) files+=("$file") ;;
    *)
      # A script without the extension, by its first line (.ci/run).
      first=""
      IFS= read -r first <"$file" || true
      if [[ "$first" =~ ^#!.*(ba)?sh ]]; then
        files+=("$file")
      fi
      ;;
    esac
  done < <(find "$root/scripts" "$root/.ci" "$root/cmake" "$root/tools" -type f -print0 2>/dev/null)
fi

found=0
for file in "${files[@]}"; do
  if [ ! -r "$file" ]; then
    echo "check_pipes: cannot read $file" >&2
    exit 2
  fi
  if ! grep -E '^[[:space:]]*set[[:space:]].*(pipefail)' "$file" >/dev/null; then
    continue
  fi
  # The script is read as a stream of characters: quotes, command
  # substitutions ($(...), also inside double quotes), comments, line
  # continuations and here-documents are followed, and each command after an
  # unquoted '|' (not '||') is judged by its words, quoted ones included (an
  # awk program's exit).
  if ! awk -v name="${file#"$root"/}" -v SQ="'" '
    function judge(command,    words, n, i, w) {
      sub(/^[[:space:]]+/, "", command)
      # Assignments before the command (LC_ALL=C sort).
      while (command ~ /^[A-Za-z_][A-Za-z0-9_]*=[^[:space:]]*[[:space:]]+/) {
        sub(/^[A-Za-z_][A-Za-z0-9_]*=[^[:space:]]*[[:space:]]+/, "", command)
      }
      n = split(command, words, /[[:space:]]+/)
      w = words[1]
      gsub(/["\047]/, "", w)
      sub(/^.*\//, "", w)
      if (w == "head") return "head"
      if (w == "grep" || w == "egrep" || w == "fgrep") {
        for (i = 2; i <= n; ++i) {
          if (words[i] == "--") break
          if (words[i] ~ /^--(quiet|silent|max-count)/) return "grep " words[i]
          if (words[i] ~ /^-[A-Za-z]*[qm]/) return "grep " words[i]
        }
      }
      if ((w == "awk" || w == "gawk" || w == "mawk") && command ~ /(^|[^A-Za-z_])exit([^A-Za-z_]|$)/) return "awk with exit"
      if (w == "sed" && command ~ /(^|[;{}0-9$\/\047"[:space:]])[qQ][0-9]*([;}\047"[:space:]]|$)/) return "sed with q"
      return ""
    }
    # Ends the command of context d: judged when a single | came before it.
    function finish(d,    what) {
      if (piped[d]) {
        what = judge(cmd[d])
        if (what != "") {
          sub(/^[[:space:]]+/, "", cmd[d])
          sub(/[[:space:]]+$/, "", cmd[d])
          printf "%s:%d: a pipe into %s: %s may stop reading before the command that writes into it ends (SIGPIPE, status 141 under pipefail)\n", name, at[d], cmd[d], what
          bad = 1
        }
      }
      piped[d] = 0
      cmd[d] = ""
    }
    BEGIN { depth = 0; kind[0] = "code"; parens[0] = 0 }
    {
      line = $0
      if (heredoc != "") {
        if (heredocTabs) sub(/^\t+/, "", line)
        if (line == heredoc) heredoc = ""
        next
      }
      n = length(line)
      for (i = 1; i <= n; ++i) {
        c = substr(line, i, 1)
        next1 = substr(line, i + 1, 1)
        k = kind[depth]
        # A quote adds its text to the command it stands in.
        if (k == SQ) {
          cmd[depth - 1] = cmd[depth - 1] c
          if (c == SQ) --depth
          continue
        }
        if (k == "\"") {
          if (c == "\\") { cmd[depth - 1] = cmd[depth - 1] c next1; ++i; continue }
          if (c == "\"") { cmd[depth - 1] = cmd[depth - 1] c; --depth; continue }
          if (c == "$" && next1 == "(") {
            kind[++depth] = "code"; parens[depth] = 0; cmd[depth] = ""; piped[depth] = 0; at[depth] = NR; ++i
            continue
          }
          cmd[depth - 1] = cmd[depth - 1] c
          continue
        }
        # Code.
        if (c == "\\") {
          if (i == n) break
          cmd[depth] = cmd[depth] c next1; ++i; continue
        }
        if (c == "#" && (i == 1 || substr(line, i - 1, 1) ~ /[[:space:];|&(]/)) break
        if (c == SQ || c == "\"") { cmd[depth] = cmd[depth] c; kind[++depth] = c; continue }
        if (c == "$" && next1 == "(") {
          kind[++depth] = "code"; parens[depth] = 0; cmd[depth] = ""; piped[depth] = 0; at[depth] = NR; ++i
          continue
        }
        if (c == "<" && next1 == "<" && substr(line, i + 2, 1) != "<" && match(substr(line, i), /^<<-?[[:space:]]*["\047]?[A-Za-z_][A-Za-z0-9_]*/)) {
          heredoc = substr(line, i, RLENGTH)
          heredocTabs = heredoc ~ /^<<-/
          sub(/^<<-?[[:space:]]*["\047]?/, "", heredoc)
          i += RLENGTH - 1
          continue
        }
        if (c == "|" && next1 == "|") { finish(depth); ++i; continue }
        if (c == "|") {
          finish(depth); piped[depth] = 1; at[depth] = NR
          if (next1 == "&") ++i
          continue
        }
        if (c == "(") { ++parens[depth]; finish(depth); continue }
        if (c == ")") {
          finish(depth)
          if (parens[depth] > 0) --parens[depth]
          else if (depth > 0) --depth
          continue
        }
        # A redirection (2>&1, &>file) is no separator.
        if (c == ";" || c == "`" || (c == "&" && next1 != ">" && (i == 1 || substr(line, i - 1, 1) !~ /[<>]/))) {
          finish(depth); continue
        }
        cmd[depth] = cmd[depth] c
      }
      # The end of a line ends a command unless a pipe or a backslash goes on.
      if (kind[depth] == "code") {
        rest = cmd[depth]
        if (!(piped[depth] && rest ~ /^[[:space:]]*$/) && substr(line, n, 1) != "\\") finish(depth)
      } else {
        cmd[depth - 1] = cmd[depth - 1] "\n"
      }
    }
    END { exit bad }
  ' "$file"; then
    found=1
  fi
done

if [ "$found" -ne 0 ]; then
  exit 1
fi
echo "check_pipes: no pipe in ${#files[@]} scripts stops reading early under pipefail"
