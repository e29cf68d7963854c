#!/usr/bin/env bash
# scripts/with-netns-venue after a run killed outright: the next run deletes the killed run's
# namespaces and gives the machine back the neighbour cache sizes it had before either. Needs root;
# skips elsewhere (code 77), except under CI.
set -euo pipefail
wrapper=$1
thresholds=/proc/sys/net/ipv6/neigh/default/gc_thresh
state=/run/varnock-venue.saved
if [ "$(id -u)" != 0 ] || ! ip netns add "vnkvprobe$$" 2>/dev/null; then
  if [ -n "${CI:-}" ]; then echo "CI is set but network namespaces cannot be made" >&2; exit 1; fi
  echo "needs root and network namespaces"; exit 77
fi
ip netns delete "vnkvprobe$$"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The whole test holds the wrappers' lock (both runs below inherit it), so no other venue, of this
# checkout or another, changes the sizes meanwhile. Waits as long as another venue stands.
exec 9>/run/varnock-venue.lock
flock 9
sizes() { echo "$(cat "${thresholds}1") $(cat "${thresholds}2") $(cat "${thresholds}3")"; }
# The machine's own sizes: those a killed run saved when one did (its raised sizes still stand).
if [ -s "$state" ] && grep -Eqx '[0-9]+ [0-9]+ [0-9]+' "$state"; then
  before=$(cat "$state")
else
  before=$(sizes)
fi

# The command runs as the wrapper's child: it kills the wrapper, then ends itself.
"$wrapper" sh -c 'echo "$PPID" >"$1"; kill -KILL "$PPID"' _ "$work/killed" || true
killed=$(cat "$work/killed")
echo "killed wrapper $killed left: cache sizes $(sizes), $(ip netns list | grep -c "^vnkv$killed-" || true) namespaces"

"$wrapper" true
after=$(sizes)
left=$(ip netns list | grep -c "^vnkv$killed-" || true)
status=0
[ "$after" = "$before" ] || { echo "cache sizes $before before, $after after the next run" >&2; status=1; }
[ ! -e "$state" ] || { echo "the next run left $state: $(cat "$state")" >&2; status=1; }
[ "$left" = 0 ] || { echo "$left namespaces of the killed run are left" >&2; status=1; }
exit "$status"
