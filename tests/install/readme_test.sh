#!/usr/bin/env bash
# The README's lines that a program can check, checked against the programs themselves.
#   readme_test.sh SOURCE_DIR BUILD_DIR CASE
# CASE: commands   the two commands exist, CI runs the test command, the examples name the
#                  installed programs, and each tovimgr command they use exists
#       options    every option of the README's options table is in `tovifs --help`
#       settings   every variable of the README's settings table is one tovifs takes, with the
#                  default the README gives (tovifs names the default it falls back to)
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
readme=$src/README.md
tovifs=$build/tovifs/main/tovifs
tovimgr=$build/tovimgr/main/tovimgr
fail() { echo "FAIL: $*" >&2; exit 1; }

# The rows of the table under the README's heading $1 (its first column, the cells with |).
table_rows() {
  awk -v heading="$1" '
    $0 == heading { inside = 1; next }
    inside && /^## / { exit }
    inside && /^\| / && !/^\| ---/ { print }' "$readme"
}

case $3 in
commands)
  grep -qx 'scripts/run .*' "$readme" || fail "the README does not give scripts/run"
  grep -qx 'scripts/test .*' "$readme" || fail "the README does not give scripts/test"
  [ -x "$src/scripts/run" ] && [ -x "$src/scripts/test" ] || fail "a command is not executable"
  grep -qx 'exec scripts/test' "$src/.ci/run" || fail ".ci/run does not run the README's test command"
  grep -qx 'cmake --install build .*' "$readme" || fail "the README gives no install step"
  ! grep -n 'build/tovifs/main\|build/tovimgr/main\|build/shellext/main' "$readme" ||
    fail "the README runs programs from the build tree"
  # Every tovimgr command of the examples has its help.
  for command in $(grep -o 'tovimgr [a-z]\+' "$readme" | awk '$2 != "help" {print $2}' | sort -u); do
    "$tovimgr" help "$command" >/dev/null 2>&1 || fail "tovimgr has no command '$command'"
  done
  ;;
options)
  help=$("$tovifs" --help)
  rows=$(table_rows "## Settings" | grep '^| `-')
  [ -n "$rows" ] || fail "no options table in the README"
  while IFS= read -r row; do
    option=$(sed 's/^| `\([^`]*\)`.*/\1/' <<<"$row")
    # The flag begins a line of the help; a word given with it (-o allow_other) is there too.
    flag=${option%% *}
    grep -qE -- "^  $flag( |,|$)" <<<"$help" || fail "'$flag' is not in tovifs --help"
    word=${option#"$flag"}
    word=${word# }
    case $word in
      "" | [A-Z]*) ;;  # none, or a placeholder (PATH, MOUNTPOINT)
      *) grep -qw -- "$word" <<<"$help" || fail "'$option' is not in tovifs --help" ;;
    esac
  done <<<"$rows"
  ;;
settings)
  rows=$(table_rows "## Settings" | grep '^| `[A-Z]')
  [ -n "$rows" ] || fail "no settings table in the README"
  help=$("$tovifs" --help)
  work=$(mktemp -d /tmp/tovi-readme-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/run" "$work/home"
  while IFS= read -r row; do
    name=$(sed 's/^| `\([^`]*\)`.*/\1/' <<<"$row")
    default=$(awk -F' \\| ' '{print $2}' <<<"$row" | sed 's/`//g')
    # A value no setting takes: tovifs says which default it keeps instead.
    said=$(env HOME="$work/home" XDG_RUNTIME_DIR="$work/run" "$name=not-a-value" \
      "$tovifs" --check-path -p "$work" 2>&1 >/dev/null || true)
    case $default in
      *", at most "*)
        grep -qF "$default" <<<"$said" ||
          fail "$name: the README's default '$default' is not the one tovifs keeps: $said" ;;
      [0-9]*)
        grep -q "$name.*default of $default " <<<"$said" ||
          fail "$name: the README's default $default is not the one tovifs keeps: $said" ;;
      *)
        grep -q "$name" <<<"$said$help" || fail "$name is a setting tovifs neither checks nor lists" ;;
    esac
  done <<<"$rows"
  ;;
*)
  fail "unknown case $3"
  ;;
esac
echo "PASS: $3"
