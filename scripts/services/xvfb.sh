# A virtual X display for the control window's tests. Sourced by scripts/test.sh: when no
# display is set it starts Xvfb (local connections only) on a free display number and
# exports DISPLAY; a display it started earlier and that still runs is reused. It never
# fails the caller: without Xvfb, DISPLAY stays unset and the window tests skip
# (scripts/test.sh makes them fail). When it starts Xvfb it adds "xvfb" to
# MIRVANE_STARTED_SERVICES; mv_xvfb_stop stops the display this build folder started.
#
# Settings (environment): MIRVANE_XVFB_DIR (default build/xvfb): its display number and log.

_mv_xvfb_base() { printf '%s' "${MIRVANE_XVFB_DIR:-$PWD/build/xvfb}"; }

mv_xvfb_stop() {
  local numf n pid
  numf=$(_mv_xvfb_base)/display
  n=$(cat "$numf" 2>/dev/null || true)
  [ -n "$n" ] || return 0
  pid=$(tr -dc '0-9' < "/tmp/.X$n-lock" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    echo "xvfb: display :$n stopped"
  fi
  rm -f "$numf"
  [ "${DISPLAY:-}" = ":$n" ] && unset DISPLAY
  return 0
}

_mv_xvfb_main() {
  if [ -n "${DISPLAY:-}" ]; then
    echo "xvfb: using the display $DISPLAY"
    return 0
  fi
  local server
  server=$(command -v Xvfb || true)
  if [ -z "$server" ]; then
    echo "xvfb: Xvfb not found; the window tests cannot run"
    return 0
  fi
  local base
  base=$(_mv_xvfb_base)
  mkdir -p "$base" 2>/dev/null || base=$(mktemp -d /tmp/mirvane-xvfb.XXXXXX) || return 0
  local numf=$base/display log=$base/xvfb.log n pid

  # Started earlier and still running: reuse it.
  if [ -s "$numf" ]; then
    n=$(cat "$numf")
    pid=$(tr -dc '0-9' < "/tmp/.X$n-lock" 2>/dev/null || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && [ -S "/tmp/.X11-unix/X$n" ]; then
      export DISPLAY=":$n"
      echo "xvfb: reusing the display $DISPLAY"
      return 0
    fi
  fi

  for n in $(seq 90 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    "$server" ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$log" 2>&1 </dev/null &
    pid=$!
    local waited=0
    while [ $waited -lt 300 ]; do
      if [ -S "/tmp/.X11-unix/X$n" ]; then
        echo "$n" >"$numf"
        export DISPLAY=":$n"
        MIRVANE_STARTED_SERVICES="${MIRVANE_STARTED_SERVICES:-} xvfb"
        echo "xvfb: started on the display $DISPLAY (pid $pid)"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
      waited=$((waited + 1))
    done
    kill "$pid" 2>/dev/null || true
  done
  echo "xvfb: could not start a display; the window tests cannot run (see $log)"
  return 0
}

_mv_xvfb_main || true
unset -f _mv_xvfb_main
