# Shared by scripts/run and scripts/test.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VANTORIX_CACHE_DIR="${VANTORIX_CACHE_DIR:-$HOME/.cache/vantorix}"
# ccache hits across clones in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$VANTORIX_CACHE_DIR/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
jobs="${VANTORIX_JOBS:-$(nproc)}"

build_preset() {
  local preset="$1"; shift
  cmake --preset "$preset" -S "$root" >/dev/null
  cmake --build "$root/build/$preset" -j "$jobs" "$@"
}

# The processes other than this shell whose environment carries the run's
# mark (VANTORIX_RUN_MARK, exported by the run and inherited by everything it
# starts, re-parented or not), one "pid command line" a line. One that is
# still ending gets a few seconds to go first.
run_processes_left() {
  local entry pid found
  for _ in $(seq 50); do
    found=
    for entry in /proc/[0-9]*; do
      pid=${entry#/proc/}
      if [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ]; then continue; fi
      if grep -qzxF "VANTORIX_RUN_MARK=$VANTORIX_RUN_MARK" "$entry/environ" 2>/dev/null; then
        found+="$pid $(tr '\0' ' ' <"$entry/cmdline" 2>/dev/null | cut -c1-300)"$'\n'
      fi
    done
    [ -z "$found" ] && return 0
    sleep 0.2
  done
  printf '%s' "$found"
}
