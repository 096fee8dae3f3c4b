#!/usr/bin/env bash
# The installed programs, run by name as a user runs them: cmake --install into a temporary
# prefix, then a mount of a local test bucket (TOVI_OPTIONS=debugtest) in one of three ways,
# bytes written and read through it, an unmount, and the bytes checked in the bucket after.
#   install_test.sh BUILD_DIR CASE
# CASE: by-name     tovifs and tovimgr from PREFIX/bin on PATH; nothing but Debian's
#                   libraries needed
#       fstab       mount -t fuse.tovifs and an fstab line (mount -T FILE), through mount(8)
#                   and mount.fuse3, in a private mount namespace whose /usr/local/bin is
#                   PREFIX/bin (mount(8) runs its helpers with the standard PATH only)
#       unit        the installed tovi_mount@.service's ExecStart line run as the service
#                   manager runs it (its settings file as the environment), stopped with
#                   SIGTERM
# Exit 77 (skipped) where the case cannot run here (no root for mount(8), no namespaces).
set -euo pipefail
build=$(cd "$1" && pwd)
case_name=$2

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*" >&2; exit 77; }

work=$(mktemp -d /tmp/tovi-install-XXXXXX)
cleanup() {
  local status=$?
  for m in "$work"/mnt*; do
    mountpoint -q "$m" 2>/dev/null && fusermount3 -u -z "$m" 2>/dev/null
  done
  [ -n "${service_pid:-}" ] && kill "$service_pid" 2>/dev/null
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
prefix=$work/prefix
mkdir -p "$work/bucket" "$work/mnt" "$work/run" "$work/data" "$work/config" "$work/home"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2
  fail "cmake --install failed"
}
for program in tovifs tovimgr QuillbridgeExt; do
  [ -x "$prefix/bin/$program" ] || fail "$program is not in $prefix/bin"
done
for manager in system user; do
  [ -f "$prefix/lib/systemd/$manager/tovi_mount@.service" ] ||
    fail "no unit template in $prefix/lib/systemd/$manager"
done

# Everything the service keeps goes below the test's directory.
export XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export TOVI_CREDENTIALS=$work/config/creds TOVI_OPTIONS=debugtest
export HOME=$work/home
source=/tovi/testLocal/=$work/bucket/

# wait_for SECONDS WHAT COMMAND...: runs COMMAND every 0.1 s until it succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local tries=$((seconds * 10))
  until "$@"; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || fail "$what: not within $seconds s"
    sleep 0.1
  done
}

# check_bytes DIR NAME TEXT: the file reads TEXT.
check_bytes() {
  [ -f "$1/$2" ] || fail "$2 is not in $1"
  [ "$(cat "$1/$2")" = "$3" ] || fail "$1/$2 reads '$(cat "$1/$2")', not '$3'"
}

no_service_on() { ! pgrep -f -- "$1" >/dev/null; }

case $case_name in
by-name)
  export PATH=$prefix/bin:/usr/bin:/bin
  [ "$(command -v tovifs)" = "$prefix/bin/tovifs" ] || fail "tovifs is not found by name"
  tovifs --version | grep -q . || fail "tovifs --version printed nothing"
  tovimgr help >/dev/null || fail "tovimgr help failed"
  QuillbridgeExt --version >/dev/null 2>&1 || QuillbridgeExt --help >/dev/null 2>&1 ||
    fail "QuillbridgeExt does not run"
  # Nothing but the machine's own libraries, each from a Debian package.
  for program in tovifs tovimgr QuillbridgeExt; do
    ! ldd "$prefix/bin/$program" | grep -q 'not found' || fail "$program misses a library"
    ! ldd "$prefix/bin/$program" | grep -q -- "$build" || fail "$program uses the build's files"
    for lib in $(ldd "$prefix/bin/$program" | awk '$3 ~ /^\// {print $3}'); do
      dpkg -S "$(readlink -f "$lib")" >/dev/null 2>&1 || dpkg -S "$lib" >/dev/null 2>&1 ||
        fail "$program needs $lib, which no Debian package holds"
    done
  done
  tovifs -p "$source" -m "$work/mnt" 2>"$work/tovifs.err" &
  service_pid=$!
  wait_for 60 "the mount by name" mountpoint -q "$work/mnt"
  echo "bytes by name" >"$work/mnt/by-name.txt"
  check_bytes "$work/mnt" by-name.txt "bytes by name"
  fusermount3 -u "$work/mnt"
  wait "$service_pid" || fail "tovifs exited with $? after the unmount: $(cat "$work/tovifs.err")"
  service_pid=
  check_bytes "$work/bucket" by-name.txt "bytes by name"
  ;;

fstab)
  [ "$(id -u)" = 0 ] || skip "mount(8) of a fuse.tovifs line needs root"
  unshare -m --propagation private true 2>/dev/null || skip "no private mount namespace here"
  mkdir -p "$work/mnt2"
  printf '%s %s fuse.tovifs _netdev,allow_other,nofail 0 0\n' "$source" "$work/mnt2" \
    >"$work/fstab"
  cat >"$work/inside.sh" <<'INSIDE'
set -eu
work=$1 source=$2 prefix=$3
mount --bind "$prefix/bin" /usr/local/bin
fail() { echo "FAIL: $*" >&2; exit 1; }
# A start that fails is mount's failure, with the reason.
if mount -t fuse.tovifs "/tovi/testLocal/=$work/missing/" "$work/mnt" 2>"$work/missing.err"; then
  fail "a missing bucket directory mounted"
fi
grep -q "path not found" "$work/missing.err" || fail "mount said: $(cat "$work/missing.err")"
# mount returns once the volume is up, with the service in the background.
mount -t fuse.tovifs "$source" "$work/mnt" -o _netdev,allow_other,nofail,noexec
mountpoint -q "$work/mnt" || fail "mount -t fuse.tovifs returned before the volume was up"
grep " $work/mnt " /proc/self/mounts | grep -q noexec || fail "noexec was not applied"
echo "bytes through mount -t" >"$work/mnt/type.txt"
[ "$(cat "$work/mnt/type.txt")" = "bytes through mount -t" ] || fail "type.txt reads back wrong"
umount "$work/mnt"
# The older spelling: the type fuse3 with the program before a '#'.
mount -t fuse3 "tovifs#$source" "$work/mnt"
mountpoint -q "$work/mnt" || fail "mount -t fuse3 'tovifs#PATH' returned before the volume was up"
[ "$(cat "$work/mnt/type.txt")" = "bytes through mount -t" ] || fail "type.txt reads back wrong"
umount "$work/mnt"
# The fstab line, as the boot's mount of it runs.
mount -T "$work/fstab" "$work/mnt2"
mountpoint -q "$work/mnt2" || fail "the fstab line's mount returned before the volume was up"
echo "bytes through fstab" >"$work/mnt2/fstab.txt"
[ "$(cat "$work/mnt2/fstab.txt")" = "bytes through fstab" ] || fail "fstab.txt reads back wrong"
umount "$work/mnt2"
INSIDE
  unshare -m --propagation private bash "$work/inside.sh" "$work" "$source" "$prefix"
  # The services end after their unmounts.
  wait_for 120 "the service of mount -t to end" no_service_on "$work/mnt "
  wait_for 120 "the service of the fstab line to end" no_service_on "$work/mnt2"
  check_bytes "$work/bucket" type.txt "bytes through mount -t"
  check_bytes "$work/bucket" fstab.txt "bytes through fstab"
  # The background service's log is where the README says.
  [ -f "$work/run/quillbridge/tovifs.log" ] || fail "no tovifs.log in the state directory"
  ;;

unit)
  unit=$prefix/lib/systemd/user/tovi_mount@.service
  for line in KillSignal=SIGTERM TimeoutStopSec=15min Restart=on-failure \
    'EnvironmentFile=%E/Quillbridge/mounts/%i.conf'; do
    grep -qx -- "$line" "$unit" || fail "the unit lacks $line"
  done
  if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/units"
    cp "$unit" "$work/units/"
    systemd-analyze verify --man=no "$work/units/tovi_mount@test.service" >"$work/verify.log" 2>&1 ||
      true
    [ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
  fi
  # The settings file of the instance "test", for a user's manager (%E = ~/.config).
  mkdir -p "$work/config/Quillbridge/mounts"
  settings=$work/config/Quillbridge/mounts/test.conf
  printf 'TOVIFS_PATH=%s\nTOVIFS_MOUNTPOINT=%s\nTOVIFS_ARGS=-o noexec\nTOVI_OPTIONS=debugtest\n' \
    "$source" "$work/mnt" >"$settings"
  # ExecStart as the manager expands it: ${NAME} is one argument, $NAME its words.
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  env_args=()
  while IFS= read -r setting; do
    [ -n "$setting" ] && env_args+=("$setting")
  done <"$settings"
  declare -A value
  for setting in "${env_args[@]}"; do
    value[${setting%%=*}]=${setting#*=}
  done
  argv=()
  for word in $exec_start; do
    if [[ $word =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
      argv+=("${value[${BASH_REMATCH[1]}]:-}")
    elif [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      # shellcheck disable=SC2206
      argv+=(${value[${BASH_REMATCH[1]}]:-})
    else
      argv+=("$word")
    fi
  done
  [ "${argv[0]}" = "$prefix/bin/tovifs" ] || fail "ExecStart runs ${argv[0]}"
  # The manager's environment: little beyond the settings file.
  env -i HOME="$HOME" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" \
    XDG_DATA_HOME="$XDG_DATA_HOME" TOVI_CREDENTIALS="$TOVI_CREDENTIALS" "${env_args[@]}" \
    "${argv[@]}" 2>"$work/tovifs.err" &
  service_pid=$!
  wait_for 60 "the unit's mount" mountpoint -q "$work/mnt"
  grep " $work/mnt " /proc/self/mounts | grep -q noexec || fail "TOVIFS_ARGS were not applied"
  echo "bytes through the unit" >"$work/mnt/unit.txt"
  check_bytes "$work/mnt" unit.txt "bytes through the unit"
  # systemctl stop: SIGTERM to the main process, then a wait of TimeoutStopSec.
  kill -TERM "$service_pid"
  status=0
  wait "$service_pid" || status=$?
  service_pid=
  [ $status = 0 ] || fail "tovifs exited with $status after SIGTERM: $(cat "$work/tovifs.err")"
  ! mountpoint -q "$work/mnt" || fail "the mount is still there after the stop"
  check_bytes "$work/bucket" unit.txt "bytes through the unit"
  # A service a signal ended leaves its mount behind; ExecStopPost takes it away, so that the
  # restart the unit makes mounts again.
  run_service() {
    env -i HOME="$HOME" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" \
      XDG_DATA_HOME="$XDG_DATA_HOME" TOVI_CREDENTIALS="$TOVI_CREDENTIALS" "${env_args[@]}" \
      "${argv[@]}" 2>>"$work/tovifs.err" &
    service_pid=$!
    wait_for 60 "the unit's mount" mountpoint -q "$work/mnt"
  }
  run_service
  kill -KILL "$service_pid"
  wait "$service_pid" || true
  service_pid=
  stop_post=$(sed -n "s/^ExecStopPost=-\/bin\/sh -c '\(.*\)'$/\1/p" "$unit")
  [ -n "$stop_post" ] || fail "the unit has no ExecStopPost of the form -/bin/sh -c '...'"
  stop_post=${stop_post//\$\$/\$}  # systemd's $$ is the shell's $
  # As systemd runs it after a clean exit: it leaves a mount point alone.
  env -i PATH=/usr/bin:/bin EXIT_CODE=exited EXIT_STATUS=0 "${env_args[@]}" /bin/sh -c "$stop_post" ||
    true
  grep -q " $work/mnt " /proc/self/mounts || fail "ExecStopPost after a clean exit unmounted"
  env -i PATH=/usr/bin:/bin EXIT_CODE=killed EXIT_STATUS=KILL "${env_args[@]}" /bin/sh -c "$stop_post" ||
    fail "ExecStopPost failed after a kill"
  ! grep -q " $work/mnt " /proc/self/mounts || fail "the killed service's mount is still there"
  run_service
  [ "$(cat "$work/mnt/unit.txt")" = "bytes through the unit" ] || fail "the restart reads wrong"
  kill -TERM "$service_pid"
  wait "$service_pid" || fail "the restarted service exited with $?"
  service_pid=
  ;;

*)
  fail "unknown case $case_name"
  ;;
esac
echo "PASS: $case_name"
