#!/usr/bin/env bash
# The systemd units of the nightly scrubs, installed by the rules that cpack follows for the
# .deb: systemd-analyze verifies an instance of the service and the timer against the
# installed program, their manual page is installed, and the schedule is a valid calendar
# event. The folder is
# checked to reach the program as one argument, untouched by any shell, for a path full of
# what a shell or systemd would read: its ExecStart is the program itself, and systemd's own
# reading of it (the dump of a verify at debug level) gives the path back whole.
# Where PID 1 is systemd and the test runs as root, units renamed for the test (so that the
# package's own, if installed, are not shadowed) run for real: a tree gets its checksums, the
# figures land in the textfile folder mounted for it (and without one, the run still ends
# well), and status 1 and 2 fail the unit.
# Elsewhere that part is skipped, and the test says so and ends with status 77.
#   units_test.sh BUILD_DIR CMAKE
set -euo pipefail
build=$1 cmake=$2
scratch=$(mktemp -d)
live=
unit=
cleanup() {
  if [[ -n $unit ]]; then
    systemctl stop "$unit@*.service" "$unit@*.timer" 2>/dev/null || true
    systemctl reset-failed "$unit@*.service" 2>/dev/null || true
    rm -rf "/run/systemd/system/$unit@.service" "/run/systemd/system/$unit@.timer" \
           "/run/systemd/system/$unit@.service.d"
    systemctl daemon-reload || true
  fi
  rm -rf "$scratch" ${live:+"$live"}
}
trap cleanup EXIT
fail() { echo "$*"; exit 1; }
skipped=()

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze not installed: the units are not checked"
  exit 77
fi

# The package's tree: the program, the manual page and the units, under /usr.
root=$scratch/root
DESTDIR=$root "$cmake" --install "$build" --prefix /usr >/dev/null
units=$root/usr/lib/systemd/system
service=$units/sha256sweep-scrub@.service timer=$units/sha256sweep-scrub@.timer
[[ -f $service && -f $timer ]] || fail "units not installed in /usr/lib/systemd/system"

# The program is started directly: no shell between systemd and the path.
exec_lines=$(grep -E '^(Exec[A-Za-z]*)=' "$service" || true)
[[ $(grep -c . <<<"$exec_lines") == 1 ]] || fail "one Exec line expected: $exec_lines"
read -ra words <<<"$exec_lines"
[[ ${words[0]} == ExecStart=/usr/bin/sha256sweep-verify ]] || fail "ExecStart runs ${words[0]#*=}"
[[ ${words[-1]} == %f && ${words[-2]} == -- ]] || fail "ExecStart does not end in '-- %f': $exec_lines"
grep -nE '(^|[[:space:]/])(ba|da|z)?sh[[:space:]]+-c' "$service" && fail "a shell in the service"

# Each manual page that the units name is installed (looked up here rather than by man, which
# a bare system may lack).
for unit_file in "$service" "$timer"; do
  docs=$(sed -n 's/^Documentation=//p' "$unit_file")
  [[ -n $docs ]] || fail "no Documentation= in ${unit_file##*/}"
  for doc in $docs; do
    [[ $doc == man:* ]] || continue
    [[ $doc =~ ^man:([^()]+)\(([0-9])\)$ ]] || fail "${unit_file##*/}: malformed $doc"
    page=$root/usr/share/man/man${BASH_REMATCH[2]}/${BASH_REMATCH[1]}.${BASH_REMATCH[2]}
    [[ -e $page ]] || fail "${unit_file##*/}: $doc is not installed"
  done
done

# systemd-analyze reads the units inside a root: the host's own units give the targets and
# slices that the instances depend on.
cp -a /usr/lib/systemd/system/. "$units/"
analyze() { systemd-analyze verify --man=no --root="$root" "$@" 2>&1; }

# An awkward folder: blanks, variables, quotes, a glob, a semicolon, a percent sign, and a
# name that begins with a dash.
folder='/srv/my archive/-r $HOME ${PATH}; "x" '\''y'\'' *%'
instance=$(systemd-escape --path "$folder")
for name in "sha256sweep-scrub@srv-archive" "sha256sweep-scrub@$instance"; do
  for kind in service timer; do
    out=$(analyze "$name.$kind") || fail "systemd-analyze verify $name.$kind: $out"
    [[ -z $out ]] || fail "systemd-analyze verify $name.$kind: $out"
  done
done

# The unit as systemd holds it: its command line is dumped at debug level, each argument
# quoted as a shell would read it back.
dump=$(SYSTEMD_LOG_LEVEL=debug systemd-analyze verify --man=no --root="$root" \
       "sha256sweep-scrub@$instance.service" 2>/dev/null || true)
command_line=$(grep -m1 'Command Line:' <<<"$dump" || true)
bind=$(grep -m1 'BindPaths:' <<<"$dump" || true)
if [[ -z $command_line || -z $bind ]]; then
  skipped+=("systemd-analyze printed no command line: the argument is not checked")
else
  eval "argv=(${command_line#*Command Line: })"
  [[ ${argv[-1]} == "$folder" ]] || fail "the folder arrives as '${argv[-1]}', not '$folder'"
  [[ ${argv[-2]} == -- ]] || fail "the folder is not the one argument after --: ${argv[*]}"
  # The figures go to this instance's own file in the folder that node_exporter's is
  # mounted on, or that stands for it.
  metrics=/run/sha256sweep-scrub/$instance/sha256sweep-scrub-$instance.prom
  [[ ${argv[-3]} == "$metrics" ]] || fail "metrics file ${argv[-3]}, want $metrics"
  bind=${bind#*BindPaths: }
  [[ $bind == "-/var/lib/prometheus/node-exporter:${metrics%/*}:"* ]] ||
    fail "node_exporter's folder is not mounted on the metrics folder: $bind"
fi

# The schedule is a calendar event that comes round.
calendar=$(sed -n 's/^OnCalendar=//p' "$timer")
[[ -n $calendar ]] || fail "no OnCalendar= in the timer"
out=$(systemd-analyze calendar "$calendar" 2>&1) || fail "systemd-analyze calendar '$calendar': $out"
grep -q 'Next elapse:' <<<"$out" || fail "the schedule never elapses: $out"

# The live run: needs root and systemd as PID 1, and a build folder that the unit's private
# /tmp does not hide, whose path the unit files can hold as it is.
pid1=$(ps -p 1 -o comm= 2>/dev/null || echo unknown)
build=$(realpath "$build")
if [[ $(id -u) != 0 ]]; then
  skipped+=("not root: the units are not run")
elif [[ ! -d /run/systemd/system ]]; then
  skipped+=("PID 1 is $pid1, not systemd: the units are not run")
elif [[ $build == /tmp/* || $build == /var/tmp/* ]]; then
  skipped+=("build folder under /tmp, which the unit's PrivateTmp hides: the units are not run")
elif [[ ! $build =~ ^[A-Za-z0-9/._+-]+$ ]]; then
  skipped+=("build folder path with characters that a unit file reads: the units are not run")
else
  live=$(mktemp -d "$build/units.XXXXXX")
  "$cmake" --install "$build" --prefix "$live/usr" >/dev/null
  unit=sha256sweep-scrub-test$$
  cp "$live/usr/lib/systemd/system/sha256sweep-scrub@.service" "/run/systemd/system/$unit@.service"
  cp "$live/usr/lib/systemd/system/sha256sweep-scrub@.timer" "/run/systemd/system/$unit@.timer"
  # A drop-in as an administrator would write one: the whole tree each run, and the figures
  # in a folder of the test's, mounted where node_exporter's would be.
  mkdir "$live/textfile" "/run/systemd/system/$unit@.service.d"
  printf '[Service]\nEnvironment=SCRUB_AMOUNT=100%%%%\nBindPaths=\nBindPaths=-%s:/run/sha256sweep-scrub/%%i\n' \
    "$live/textfile" >"/run/systemd/system/$unit@.service.d/test.conf"
  systemctl daemon-reload

  # Short, for the instance's name is bounded (255 bytes) and the path escaped grows.
  tree="$live/t/-r \$HOME \"x\" *%"
  mkdir -p "$tree/d"
  printf 'hello\n' >"$tree/hello.txt"
  printf 'deep\n' >"$tree/d/deep.txt"
  instance=$(systemd-escape --path "$tree")
  run() { systemctl start "$unit@$instance.service" 2>/dev/null; }
  status() { systemctl show -p ExecMainStatus --value "$unit@$instance.service"; }

  run || fail "the scrub of '$tree' failed: $(status)"
  for f in hello.txt d/deep.txt; do
    want=$(sha256sum <"$tree/$f" | cut -c1-64)
    got=$(cat "$tree/$(dirname "$f")/checksums256/$(basename "$f").checksum" 2>/dev/null || true)
    [[ $got == "$want" ]] || fail "$f: checksum '$got', want '$want'"
  done
  [[ -s $live/textfile/sha256sweep-scrub-$instance.prom ]] ||
    fail "no figures in the textfile folder: $(ls -A "$live/textfile")"
  rm -r "$live/textfile"  # without node_exporter's folder the figures are dropped
  run || fail "the scrub without a textfile folder failed: $(status)"

  # Damage: other bytes, the same size and time. The scrub reads the whole tree: status 1.
  printf 'hellO\n' >"$live/damaged" && touch -r "$tree/hello.txt" "$live/damaged"
  mv "$live/damaged" "$tree/hello.txt"
  ! run || fail "damage left the unit ok"
  [[ $(status) == 1 ]] || fail "status $(status), want 1"
  rm -r "$tree"         # the folder itself is gone: status 2
  ! run || fail "a missing folder left the unit ok"
  [[ $(status) == 2 ]] || fail "status $(status), want 2"
fi

if ((${#skipped[@]})); then
  printf 'SKIP: %s\n' "${skipped[@]}"
  echo "units ok, but for what was skipped"
  exit 77
fi
echo "units ok"
