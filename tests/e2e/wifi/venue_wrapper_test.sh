#!/usr/bin/env bash
# scripts/with-netns-venue after a run killed outright: the next run deletes the killed run's
# namespaces and gives the machine back the neighbour cache sizes it had before either. Needs root;
# skips elsewhere (code 77), except under CI.
set -euo pipefail
wrapper=$1
thresholds=/proc/sys/net/ipv6/neigh/default/gc_thresh
if [ "$(id -u)" != 0 ] || ! ip netns add "vnkvprobe$$" 2>/dev/null; then
  if [ -n "${CI:-}" ]; then echo "CI is set but network namespaces cannot be made" >&2; exit 1; fi
  echo "needs root and network namespaces"; exit 77
fi
ip netns delete "vnkvprobe$$"
# Read between venues (another worktree's may stand meanwhile): under the wrappers' lock.
sizes() {
  flock /run/varnock-venue.lock sh -c 'echo "$(cat "${1}1") $(cat "${1}2") $(cat "${1}3")"' _ "$thresholds"
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

before=$(sizes)
# The command runs as the wrapper's child: it kills the wrapper, then ends itself.
"$wrapper" sh -c 'echo "$PPID" >"$1"; kill -KILL "$PPID"' _ "$work/killed" || true
killed=$(cat "$work/killed")
echo "killed wrapper $killed left: cache sizes $(cat "${thresholds}3"), $(ip netns list | grep -c "^vnkv$killed-" || true) namespaces"

"$wrapper" true
after=$(sizes)
left=$(ip netns list | grep -c "^vnkv$killed-" || true)
status=0
[ "$after" = "$before" ] || { echo "cache sizes $before before, $after after the next run" >&2; status=1; }
[ "$left" = 0 ] || { echo "$left namespaces of the killed run are left" >&2; status=1; }
exit "$status"
