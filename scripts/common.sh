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
