#!/usr/bin/env bash
# Runs every shell command of README.md and docs/**/*.md in a fresh clone of
# this working tree's last commit, so that every command works as pasted.
#
#   tests/doc_commands.sh [--clone DIR] [PAGE...]   run every page, or the given ones
#   tests/doc_commands.sh --list [PAGE...]          print what would run, run nothing
#   tests/doc_commands.sh --syntax [PAGE...]        check that what would run parses
#   tests/doc_commands.sh --links [PAGE...]         check that every relative link and
#                                                   its #anchor lead somewhere
#
# What runs (docs/guide/development.md, "The documentation check"):
# - a fenced block marked `sh`, as it stands; each page in one shell started at
#   the clone's root, its blocks in order, one command a line (continued by a
#   trailing \, &&, || or |), stopping at the first command that fails;
# - in a block marked `console`, each line that starts with "$ ";
# - a block whose first line is "# as root" only when run as root;
# - a block whose first line starts with "# not run by the docs check:" never:
#   it is reported with its reason.
# --clone DIR clones into DIR and keeps it (CI goes on with its builds);
# otherwise the clone is a temporary directory, removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=run clone=""
while [ $# -gt 0 ]; do
  case $1 in
    --list) mode=list; shift ;;
    --syntax) mode=syntax; shift ;;
    --links) mode=links; shift ;;
    --clone) clone=$2; shift 2 ;;
    -*) echo "usage: $0 [--list | --syntax | --links | --clone DIR] [PAGE...]" >&2; exit 2 ;;
    *) break ;;
  esac
done
pages=("$@")
if [ ${#pages[@]} -eq 0 ]; then
  mapfile -t pages < <(cd "$root" && echo README.md && git ls-files -- 'docs/*.md' | sort)
fi
as_root=0
[ "$(id -u)" = 0 ] && as_root=1

# The script of one page on standard output: its commands, each block
# announced on descriptor 3 with the page and line it comes from.
extract() {
  awk -v page="$1" -v as_root="$as_root" '
    function quoted(s) { gsub(/\047/, "\047\\\047\047", s); return "\047" s "\047" }
    function announce(s) { print "printf \"%s\\n\" " quoted(s) " >&3" }
    # One command (its lines joined by continuations) in a group whose failure
    # ends the page: with set -e a failure inside "a && b" would not.
    function command(text, line) {
      print "{ " text
      print "} || { echo " quoted(page ":" line ": this command failed") " >&2; exit 1; }"
    }
    BEGIN { print "set -o pipefail" }
    /^```/ {
      if (!open) {
        open = 1; first = 1; skip = 0; at = NR; pending = ""
        lang = substr($0, 4); sub(/[ \t].*/, "", lang)
      } else {
        open = 0
        if (pending != "") { print "echo " quoted(page ":" from ": the block ends inside a command") " >&2; exit 1" }
      }
      next
    }
    open && lang == "sh" {
      if (first) {
        first = 0
        if ($0 ~ /^# not run by the docs check:/) {
          skip = 1; reason = $0; sub(/^# not run by the docs check: */, "", reason)
          announce("skipped " page ":" at " (" reason ")")
        } else if ($0 ~ /^# as root/ && as_root != 1) {
          skip = 1
          announce("skipped " page ":" at " (as root only)")
        } else {
          announce("-- " page ":" at)
        }
      }
      if (skip) next
      if (pending == "" && ($0 ~ /^[ \t]*#/ || $0 ~ /^[ \t]*$/)) next
      if (pending == "") from = NR
      pending = (pending == "" ? $0 : pending "\n" $0)
      if ($0 !~ /(\\|&&|\|\||\|)[ \t]*$/) { command(pending, from); pending = "" }
      next
    }
    open && lang == "console" && /^\$ / {
      announce("-- " page ":" NR)
      command(substr($0, 3), NR)
      next
    }
    END { if (open) { print "echo " quoted(page ": a code block is not closed") " >&2; exit 1" } }
  ' "$root/$1"
}

# The anchors of a page's headings, as the usual Markdown renderers make them:
# lower case, punctuation dropped, spaces to hyphens.
anchors() {
  awk '/^```/ { open = !open; next } !open && /^#+ / { sub(/^#+ /, ""); print }' "$1" |
    tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

# Every relative link of a page outside code: "target" or "target#anchor".
links() {
  awk '/^```/ { open = !open; next }
       !open { while (match($0, /\]\([^) ]+\)/)) { print substr($0, RSTART + 2, RLENGTH - 3); $0 = substr($0, RSTART + RLENGTH) } }' "$1" |
    grep -v -E '^[a-z]+:' || true
}

case $mode in
  links)
    status=0
    for page in "${pages[@]}"; do
      dir=$(dirname "$root/$page")
      while read -r link; do
        file=${link%%#*} anchor=""
        [ "$file" = "$link" ] || anchor=${link#*#}
        target=$root/$page
        [ -z "$file" ] || target=$dir/$file
        if [ ! -e "$target" ]; then
          echo "$page: $link: no such file" >&2
          status=1
        elif [ -n "$anchor" ] && ! anchors "$target" | grep -qxF -- "$anchor"; then
          echo "$page: $link: no such heading" >&2
          status=1
        fi
      done < <(links "$root/$page")
    done
    exit $status
    ;;
  list)
    for page in "${pages[@]}"; do
      echo "### $page"
      extract "$page"
    done
    exit 0
    ;;
  syntax)
    status=0
    for page in "${pages[@]}"; do
      script=$(extract "$page")
      if ! bash -n <<<"$script"; then
        echo "$page: its commands do not parse" >&2
        status=1
      fi
      if grep -q "a code block is not closed" <<<"$script"; then
        echo "$page: a code block is not closed" >&2
        status=1
      fi
    done
    exit $status
    ;;
esac

if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are not in the clone; the last commit is checked" >&2
fi
logs=$(mktemp -d)
temporary_clone=""
if [ -z "$clone" ]; then
  temporary_clone=$(mktemp -d)
  clone=$temporary_clone/reentry
fi
trap 'rm -rf "$logs" ${temporary_clone:+"$temporary_clone"}' EXIT
git clone -q "$root" "$clone"

exec 3>&1
for page in "${pages[@]}"; do
  script=$logs/$(echo "$page" | tr / _).sh
  extract "$page" >"$script"
  log=${script%.sh}.log
  start=$SECONDS
  if ! (cd "$clone" && bash "$script" </dev/null >"$log" 2>&1); then
    echo "FAILED: $page (the last lines of its output:)" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
  echo "$page: passed in $((SECONDS - start)) s"
done
echo "every command of ${#pages[@]} pages works as pasted"
