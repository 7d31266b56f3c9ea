#!/usr/bin/env bash
# Ticks (on) or unticks (off) the Pause box of the control window of the mirvane that run.sh
# started, as the operator would, through the keyboard: the box is the first widget that
# takes the focus (Tab), the space bar toggles it. Waits until the portal answers
# accordingly (the pause page for /mod addresses) and fails when it does not.
#
# Usage: pause.sh on|off   (MV_BASE_URL and MV_WINDOW_ID come from run.sh)
set -uo pipefail
want=${1:-}
[ "$want" = on ] || [ "$want" = off ] || { echo "usage: pause.sh on|off" >&2; exit 2; }
: "${MV_BASE_URL:?set by run.sh}" "${MV_WINDOW_ID:?set by run.sh}"

paused() {
  curl -fsS --max-time 5 "$MV_BASE_URL/mod/annonce" 2>/dev/null | grep -q 'data-page="pause"'
}
state() { if paused; then echo on; else echo off; fi; }
settled() {
  for _ in $(seq 1 25); do
    [ "$(state)" = "$want" ] && return 0
    sleep 0.2
  done
  return 1
}

[ "$(state)" = "$want" ] && exit 0
xdotool windowfocus --sync "$MV_WINDOW_ID" 2>/dev/null || xdotool windowactivate --sync "$MV_WINDOW_ID"
# The box keeps the focus once it has it: the space bar first, then Tab to reach it.
xdotool key space
settled && exit 0
xdotool key Tab
xdotool key space
settled && exit 0
echo "pause.sh: the Pause box of window $MV_WINDOW_ID did not turn $want" >&2
exit 1
