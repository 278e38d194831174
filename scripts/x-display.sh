# Sourced by the tests that need a real X server with a window manager (the end-to-end tests
# and the install test).

# start_x_display DIR PIDS: starts Xvfb and openbox with their logs in DIR, appends the two
# processes to the array named PIDS and exports DISPLAY. Returns non-zero, with the reason on
# standard error, when either did not start.
start_x_display() {
  local dir=$1
  local -n x_pids=$2
  local i
  # -noreset: by default the server resets when its last client leaves, and a client that
  # connects at that moment (openbox, after a probe of ours) is dropped.
  Xvfb -noreset -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" \
    >"$dir/xvfb.log" 2>&1 &
  x_pids+=($!)
  for i in $(seq 200); do [ -s "$dir/display" ] && break; sleep 0.1; done
  [ -s "$dir/display" ] || { echo "Xvfb did not start: $(cat "$dir/xvfb.log")" >&2; return 1; }
  export DISPLAY=:$(cat "$dir/display")
  openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  local wm=$!
  x_pids+=($wm)
  for i in $(seq 200); do
    x_window_manager_running && return 0
    kill -0 "$wm" 2>/dev/null || break
    sleep 0.1
  done
  x_window_manager_running || { echo "openbox did not start: $(cat "$dir/openbox.log")" >&2; return 1; }
}

# xprop ends with status 0 even when the property is missing: its output tells.
x_window_manager_running() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"
}
