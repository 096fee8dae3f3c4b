#!/usr/bin/env bash
# The README's lines that a program can check, checked against the programs themselves.
#   readme_test.sh SOURCE_DIR BUILD_DIR CASE
# CASE: commands   the two commands exist, CI runs the test command, the examples name the
#                  installed programs, and each tovimgr command they use exists
#       options    every option of the README's options table is in `tovifs --help`
#       settings   every variable of the README's settings table is one tovifs takes, with the
#                  default the README gives (tovifs names the default it falls back to)
#       local-servers  the README's blocks of "Try it on local servers" run as written in a
#                  login shell with a fresh HOME and the programs installed (into a temporary
#                  prefix, put first on PATH), on free ports and in a temporary directory
#                  instead of /tmp/tovi-try; each mounts its bucket and writes a file, which a
#                  second mount of the bucket reads back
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
local-servers)
  work=$(mktemp -d /tmp/tovi-readme-XXXXXX)
  groups=()
  cleanup() {
    local status=$?
    for m in "$work"/home/mnt-*; do
      mountpoint -q "$m" 2>/dev/null && fusermount3 -u -z "$m" 2>/dev/null
    done
    for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null; done
    # The servers the blocks started (Azurite writes its files until it has ended) go before
    # their directories do: a removal while one still writes fails.
    for _ in $(seq 100); do
      local alive=0
      for g in "${groups[@]}"; do kill -0 -- "-$g" 2>/dev/null && alive=1; done
      [ $alive = 0 ] && break
      sleep 0.1
    done
    for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
    rm -rf "$work"
    exit $status
  }
  trap cleanup EXIT
  mkdir -p "$work/home" "$work/try"
  cmake --install "$build" --prefix "$work/prefix" >/dev/null || fail "cmake --install failed"
  free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
  }
  s3_port=$(free_port)
  az_port=$(free_port)
  awk '/^### Try it on local servers/ {on = 1} on && /^## A mount at boot/ {exit}
       on && /^```sh$/ {n++; inside = 1; next} inside && /^```$/ {inside = 0; next}
       inside {print > (dir "/block" n ".sh")}' dir="$work" "$readme"
  [ -f "$work/block3.sh" ] || fail "the README has not three blocks of local servers"
  for n in 1 2 3; do
    block=$work/block$n.sh
    sed -i -e "s|/tmp/tovi-try|$work/try|g" -e "s|\b5055\b|$s3_port|g" -e "s|\b10055\b|$az_port|g" "$block"
    # The path and mount point of the block's last tovifs line, "tovifs PATH MOUNTPOINT".
    read -r path mount_point < <(sed -n 's/^tovifs \([^ ]*\) \([^ ]*\) .*/\1 \2/p' "$block" | tail -1)
    [ -n "$path" ] || fail "block $n mounts nothing with tovifs PATH MOUNTPOINT"
    mount_point=${mount_point/#\~/$work/home}
    # A login shell resets PATH: the installed programs go first, as /usr/local/bin would be.
    { echo "set -e -o pipefail; export PATH='$work/prefix/bin':\$PATH; cd '$src'"
      cat "$block"
      echo "fusermount3 -u $mount_point"
      # The service exits once its uploads are stored.
      echo "timeout 120 sh -c 'while pgrep -f \"^tovifs $path $mount_point\\\$\" >/dev/null; do sleep 0.2; done'"
      echo "tovifs $path $mount_point && cat $mount_point/hello.txt && fusermount3 -u $mount_point"
    } >"$work/run$n.sh"
    setsid env -i HOME="$work/home" TERM=dumb USER="$(id -un)" LOGNAME="$(id -un)" \
      bash -l "$work/run$n.sh" >"$work/out$n.log" 2>&1 </dev/null &
    groups+=($!)
    status=0
    wait "${groups[-1]}" || status=$?
    [ $status = 0 ] || { cat "$work/out$n.log" >&2; fail "block $n ended with $status"; }
    [ "$(tail -1 "$work/out$n.log")" = "hello" ] ||
      { cat "$work/out$n.log" >&2; fail "block $n: a second mount does not read hello.txt"; }
  done
  ;;
*)
  fail "unknown case $3"
  ;;
esac
echo "PASS: $3"
