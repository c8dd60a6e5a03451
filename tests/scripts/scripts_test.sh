#!/usr/bin/env bash
# scripts_test.sh CASE: one case of the scripts' behaviour; exit status 0 is a pass.
set -euo pipefail
root=${VELQOR_SOURCE_DIR:?}
tmp=$(mktemp -d /tmp/velqor-scripts.XXXXXX)
chmod 755 "$tmp"  # as root, the clusters belong to postgres
cleanup() {
  for d in "$tmp"/pg-*; do [ -d "$d" ] && "$root/scripts/pg" stop "$d" || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The job count: the cores, but no more than one job per GB available.
jobs_follow_memory() {
  local cores
  cores=$(nproc)
  printf 'MemTotal: 8000000 kB\nMemAvailable:    3200000 kB\n' >"$tmp/meminfo"
  want=$((cores < 3 ? cores : 3))
  got=$(MEMINFO=$tmp/meminfo "$root/scripts/jobs")
  [ "$got" = "$want" ] || fail "3 GB available: $got jobs, want $want"
  printf 'MemAvailable:     400000 kB\n' >"$tmp/meminfo"
  got=$(MEMINFO=$tmp/meminfo "$root/scripts/jobs")
  [ "$got" = 1 ] || fail "0.4 GB available: $got jobs, want 1"
  printf 'MemAvailable: 1048576000 kB\n' >"$tmp/meminfo"
  got=$(MEMINFO=$tmp/meminfo "$root/scripts/jobs")
  [ "$got" = "$cores" ] || fail "1000 GB available: $got jobs, want $cores"
}

settings() {
  local dir=$1 port
  port=$(cat "$dir/port")
  psql -qtAX -h "$dir" -p "$port" -U postgres -d postgres \
    -c "SELECT string_agg(name || '=' || setting, ' ' ORDER BY name) FROM pg_settings WHERE name IN ('fsync', 'synchronous_commit', 'full_page_writes')"
}

# The run cluster keeps PostgreSQL's durable defaults; only scratch clusters
# trade them; a run cluster found running with the scratch settings comes
# back durable.
run_cluster_is_durable() {
  local durable="fsync=on full_page_writes=on synchronous_commit=on"
  local scratch="fsync=off full_page_writes=off synchronous_commit=off"
  mkdir -p "$tmp/pg-run" "$tmp/pg-scratch"
  "$root/scripts/pg" start "$tmp/pg-run" >/dev/null
  [ "$(settings "$tmp/pg-run")" = "$durable" ] || fail "run cluster: $(settings "$tmp/pg-run")"
  "$root/scripts/pg" scratch "$tmp/pg-scratch" >/dev/null
  [ "$(settings "$tmp/pg-scratch")" = "$scratch" ] || fail "scratch cluster: $(settings "$tmp/pg-scratch")"
  # The scratch cluster, started again as a run cluster.
  "$root/scripts/pg" start "$tmp/pg-scratch" >/dev/null
  [ "$(settings "$tmp/pg-scratch")" = "$durable" ] || fail "restarted cluster: $(settings "$tmp/pg-scratch")"
}

# Any build type configures without warnings as errors; VELQOR_WERROR turns
# them on for our own code.
user_builds_keep_warnings_as_warnings() {
  local b
  for type in Release Debug RelWithDebInfo MinSizeRel; do
    b=$tmp/build-$type
    cmake -S "$root" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=$type >/dev/null
    grep -q -- '-Wall' "$b/compile_commands.json" || fail "$type: no warnings at all"
    if grep -q -- '-Werror' "$b/compile_commands.json"; then fail "$type: warnings are errors"; fi
  done
  cmake -S "$root" -B "$b" -DVELQOR_WERROR=ON >/dev/null
  grep -q -- '-Werror' "$b/compile_commands.json" || fail "VELQOR_WERROR=ON: warnings are not errors"
}

"$1"
