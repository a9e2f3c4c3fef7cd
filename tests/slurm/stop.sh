#!/usr/bin/env bash
# Stops the cluster that start.sh started: stop.sh STATE
#
# Runs whatever happened before (a test failed or hung, or start.sh gave up half-way): the
# daemons are ended by the ids in their pid files, each checked to be this cluster's own
# (its command line names the folder) so that a stale pid file never ends another process;
# what they started (slurmscriptd, slurmstepd) and the test's jobs still running are found
# by the folder (see carriers). Then the folder goes. Exit 1 only where something of the
# cluster outlived SIGKILL.
set -u
# Started with the mark it looks for (from a job, say), this script and what it starts would
# find themselves.
[ -z "${SWEEP_SLURM_DIR:-}" ] || exec env -u SWEEP_SLURM_DIR bash "$0" "$@"
state=$1
[ -f "$state" ] || exit 0
dir=$(cat "$state")
case $dir in
  /tmp/sweep-slurm.*) ;;
  *) rm -f "$state"; exit 0 ;; # a skipped start: nothing runs
esac

# Whether a process still runs: an ended daemon may stay a zombie for a while, until init
# reaps it.
running() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != [ZX] ]]
}

# The process of a pid file, if it is still running and is this cluster's.
ours() {
  local pid
  read -r pid 2>/dev/null <"$1" || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  running "$pid" && tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF "$dir/" &&
    echo "$pid"
}

# Every other process of the cluster: slurmscriptd, and the test's sbatch and jobs, carry the
# folder in their environment (SWEEP_SLURM_DIR); slurmstepd, whose environment slurmd clears,
# works in the folder.
carriers() {
  local path pid
  {
    grep -lszxF "SWEEP_SLURM_DIR=$dir" /proc/[0-9]*/environ
    find /proc/[0-9]* -maxdepth 1 -name cwd \( -lname "$dir" -o -lname "$dir/*" \
      -o -lname "$dir (deleted)" \) 2>/dev/null
  } | while read -r path; do
    pid=${path#/proc/}
    pid=${pid%/*}
    [ "$pid" != $$ ] && running "$pid" && echo "$pid"
  done | sort -u
}

# Waits up to SECONDS for the processes named to end; `left` holds those still running.
await_end() {
  local deadline=$((SECONDS + $1)) pid
  shift
  while ((SECONDS < deadline)); do
    left=()
    for pid in "$@"; do
      running "$pid" && left+=("$pid")
    done
    ((${#left[@]})) || return 0
    sleep 0.1
  done
  return 1
}

# Sends SIGTERM to the processes that a command names, waits up to 5 s, then sends SIGKILL
# (slurmstepd ignores SIGTERM); returns 1 if any survives that too.
end() {
  local pids left
  mapfile -t pids < <("$@")
  ((${#pids[@]})) || return 0
  kill -TERM "${pids[@]}" 2>/dev/null
  await_end 5 "${pids[@]}" && return 0
  echo "slurm stop: killing ${left[*]}, still running 5 s after SIGTERM" >&2
  kill -KILL "${left[@]}" 2>/dev/null
  await_end 3 "${left[@]}"
}

# Jobs still there (a test that failed or hung) are cancelled while the cluster runs, so that
# their processes end as any cancelled job's do.
if [ -n "$(ours "$dir/slurmctld.pid")" ]; then
  export SLURM_CONF=$dir/slurm.conf
  mapfile -t jobs < <(timeout 10 squeue --noheader --format=%F 2>/dev/null | sort -u)
  if ((${#jobs[@]})); then
    timeout 10 scancel "${jobs[@]}"
    deadline=$((SECONDS + 15))
    while ((SECONDS < deadline)) && [ -n "$(timeout 10 squeue --noheader 2>/dev/null)" ]; do
      sleep 0.1
    done
  fi
  unset SLURM_CONF
fi

failed=0
# The controller first, so that nothing is started anew, then the node's daemon, then what
# they left running, and MUNGE last: the daemons talk to it while they stop.
end ours "$dir/slurmctld.pid" || failed=1
end ours "$dir/slurmd.pid" || failed=1
end carriers || failed=1
end ours "$dir/munge/munged.pid" || failed=1
mapfile -t survivors < <(carriers; ours "$dir/slurmctld.pid"; ours "$dir/slurmd.pid"
  ours "$dir/munge/munged.pid")
if ((${#survivors[@]})); then
  echo "slurm stop: still running:" >&2
  for pid in "${survivors[@]}"; do
    echo "  $pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")" >&2
  done
  failed=1
fi
# The folder stays where something still runs, for a look at its logs. So do the test's
# folders, which it names in the folder's scratch file: it may have been killed before it could
# remove them.
if ((failed == 0)); then
  while read -r scratch; do
    case $scratch in
      /*/sweep-slurm-test-*) rm -rf "$scratch" ;;
    esac
  done < <(cat "$dir/scratch" 2>/dev/null)
  rm -rf "$dir"
  rm -f "$state"
fi
exit $failed
