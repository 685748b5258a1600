# Sourced by the load scripts: one busy loop per core of a taskset core list, each pinned to
# its own core so that neither can drift away; they end with the script.
hogs=()
stop_hogs() {
  local pid
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}
start_hogs() {
  local core core_list
  IFS=, read -ra core_list <<<"$1"
  for core in "${core_list[@]}"; do
    taskset -c "$core" bash -c 'while :; do :; done' &
    hogs+=($!)
  done
  trap stop_hogs EXIT
  trap 'exit 130' INT TERM
}
