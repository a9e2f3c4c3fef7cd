#!/usr/bin/env bash
# Starts a one-node Slurm cluster of this machine for the tests: start.sh STATE
#
# Everything lives in a private folder made here (/tmp/sweep-slurm.XXXXXX): the MUNGE key,
# socket and daemon, slurm.conf (from slurm.conf.in), the controller's state, slurmd's spool,
# the pid files and the logs. The machine's own /etc/slurm and /etc/munge are never read, and
# the ports are picked free for each start, so a cluster stopped a moment ago (its ports still
# in TIME_WAIT) or another build's cluster running at the same time is no obstacle. STATE
# receives the folder's path, the one thing the test and stop.sh need; clients find the
# cluster by SLURM_CONF=FOLDER/slurm.conf.
#
# Exit status 77 (skipped) where this system refuses: not Linux, not root, the packages
# missing (slurmd slurmctld slurm-client munge), or munged unable to start; STATE then says
# why, for the test to say it too. Any other failure prints the daemons' logs and exits 1.
# Either way whatever was started is stopped again.
set -u
here=$(cd "$(dirname "$0")" && pwd)
state=$1
dir=
# The daemons live in sbin, which not every user's PATH holds.
PATH=$PATH:/usr/sbin:/sbin
# The node is named as slurmd names this machine: its host name up to the first dot.
host=$(uname -n)
host=${host%%.*}

die() {
  echo "slurm start: $*" >&2
  for log in munge/munged.log daemons.out slurmctld.log slurmd.log; do
    if [ -n "$dir" ] && [ -s "$dir/$log" ]; then
      echo "---- $log" >&2
      tail -n 40 "$dir/$log" >&2
    fi
  done
  bash "$here/stop.sh" "$state"
  exit 1
}

skip() {
  echo "slurm start: skipped: $*" >&2
  [ -n "$dir" ] && [ -s "$dir/munge/munged.log" ] && tail -n 20 "$dir/munge/munged.log" >&2
  [ -n "$dir" ] && bash "$here/stop.sh" "$state"
  echo "skip: $*" >"$state"
  exit 77
}

# A cluster left running by an interrupted run goes first.
[ -f "$state" ] && bash "$here/stop.sh" "$state"
rm -f "$state"

[ "$(uname -s)" = Linux ] || skip "the cluster is only started on Linux"
[ "$(id -u)" = 0 ] || skip "the daemons need root (this runs as $(id -un))"
for cmd in munged munge slurmctld slurmd sbatch sinfo scontrol python3; do
  command -v "$cmd" >/dev/null 2>&1 ||
    skip "$cmd is missing (packages: slurmd slurmctld slurm-client munge)"
done

dir=$(mktemp -d /tmp/sweep-slurm.XXXXXX) || die "cannot make a private folder"
echo "$dir" >"$state"
# munged refuses a socket in a folder that not everyone may pass through (mktemp gives 0700).
chmod 0755 "$dir"
mkdir -p "$dir/munge" "$dir/state" "$dir/spool"

# MUNGE: a key for this cluster alone, and a daemon on a socket of its own.
if command -v mungekey >/dev/null 2>&1; then
  mungekey --create --keyfile="$dir/munge/munge.key" 2>"$dir/munge/mungekey.err" ||
    skip "mungekey cannot make a key: $(cat "$dir/munge/mungekey.err")"
else
  (umask 077 && head -c 1024 /dev/urandom >"$dir/munge/munge.key")
fi
chmod 0400 "$dir/munge/munge.key"
munged --socket="$dir/munge/munge.socket" --key-file="$dir/munge/munge.key" \
  --pid-file="$dir/munge/munged.pid" --log-file="$dir/munge/munged.log" \
  --seed-file="$dir/munge/munged.seed" </dev/null >"$dir/munge/munged.out" 2>&1 ||
  skip "munged cannot start: $(cat "$dir/munge/munged.out")"
munge --socket="$dir/munge/munge.socket" --no-input 2>"$dir/munge/munge.err" |
  unmunge --socket="$dir/munge/munge.socket" >/dev/null 2>>"$dir/munge/munge.err" ||
  skip "munged does not answer: $(cat "$dir/munge/munge.err")"

# Two ports free now, below the range the kernel hands out to outgoing connections, so that no
# connection of the daemons themselves can take one before they listen on it.
ports=$(python3 - <<'EOF'
import random, socket
ports = []
while len(ports) < 2:
    port = random.randrange(20000, 32000)
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            continue
    if port not in ports:
        ports.append(port)
print(*ports)
EOF
) || die "cannot find free ports"
read -r ctld_port slurmd_port <<<"$ports"

# The node as slurmd sees this machine, but for its memory: a small size any machine has, as
# memory is not shared out here and a size above the real one would drain the node.
node=$(slurmd -C 2>/dev/null | grep '^NodeName=' |
  sed -e "s/^NodeName=[^ ]*/NodeName=$host/" -e 's/ RealMemory=[0-9]*//')
[ -n "$node" ] || node="NodeName=$host CPUs=$(nproc)"
sed -e "s|@DIR@|$dir|g" -e "s|@HOST@|$host|g" -e "s|@CTLD_PORT@|$ctld_port|g" \
  -e "s|@SLURMD_PORT@|$slurmd_port|g" -e "s|@NODE@|$node RealMemory=100|" \
  "$here/slurm.conf.in" >"$dir/slurm.conf"

# The daemons (and slurmscriptd) carry the folder in their environment, as the test's jobs do;
# stop.sh finds them by it, and slurmstepd, whose environment slurmd clears, by its working
# folder. This script does not carry it, nor the stop.sh it may run.
conf=$dir/slurm.conf
for daemon in slurmctld slurmd; do
  SLURM_CONF=$conf SWEEP_SLURM_DIR=$dir "$daemon" -f "$conf" </dev/null \
    >>"$dir/daemons.out" 2>&1 || die "$daemon failed"
done

# Whether a daemon runs: an ended one may stay a zombie for a while, until init reaps it.
alive() {
  local pid stat
  read -r pid 2>/dev/null <"$dir/$1.pid" && read -r stat 2>/dev/null <"/proc/$pid/stat" ||
    return 1
  stat=${stat##*) }
  [[ $stat != [ZX]* ]]
}

# Ready once the node is idle: registered, and taking jobs.
started=$SECONDS
deadline=$((SECONDS + 60))
until node_state=$(SLURM_CONF=$conf sinfo --noheader --node="$host" --format=%T 2>/dev/null) &&
  [ "$node_state" = idle ]; do
  if ((SECONDS - started >= 2)); then # the pid files are written a moment after the start
    alive slurmctld || die "slurmctld stopped"
    alive slurmd || die "slurmd stopped"
  fi
  ((SECONDS < deadline)) || die "node $host not idle after 60 s: ${node_state:-no answer};" \
    "$(SLURM_CONF=$conf scontrol show node "$host" 2>&1 | grep -E 'State=|Reason=')"
  sleep 0.1
done
echo "slurm start: node $host idle, controller on port $ctld_port, SLURM_CONF=$dir/slurm.conf"
