# Sourced by the wine tests of programs with a desktop (tray icon, windows). Expects $wine (the
# loader) and $root (the test's scratch folder); sets $wineserver, and $server, $xvfb and $tray
# for the caller's clean-up.

# wine_session: a wine server of the test's own. The tray icons of a wine session live in its
# desktop process, which stays on the X display it was started with, so a server already in use
# (by other test programs, without a display) would put the icon where the tray host never sees
# it. The prefix shares the caller's drive C and takes copies of its registry; without one it is
# made on first use.
wine_session() {
  wineserver=${QOR_WINESERVER:-$(dirname "$wine")/wineserver}
  local base=${WINEPREFIX:-$HOME/.wine}
  export WINEPREFIX=$root/prefix
  if [[ -f $base/system.reg && -d $base/drive_c ]]; then
    mkdir -p "$WINEPREFIX/dosdevices"
    ln -s "$(realpath "$base/drive_c")" "$WINEPREFIX/drive_c"
    ln -s ../drive_c "$WINEPREFIX/dosdevices/c:"
    ln -s / "$WINEPREFIX/dosdevices/z:"
    cp "$base"/*.reg "$base/.update-timestamp" "$WINEPREFIX/"
  fi
  server=1
}

# wine_session_end: ends the session's wine server and removes the folder it ran in, which this
# wine makes under TMPDIR with a random name kept in the prefix (the prefix goes with $root, the
# folder would stay behind).
wine_session_end() {
  local dir
  "$wineserver" -k 2>/dev/null
  timeout 30 "$wineserver" -w 2>/dev/null
  dir=$(cat "$WINEPREFIX/wineserver" 2>/dev/null) || return 0
  [[ $dir == wine-?????? && -d ${TMPDIR:-/tmp}/$dir ]] && rm -rf "${TMPDIR:-/tmp}/${dir:?}"
  return 0
}

# wine_display: a virtual X display of 1024 x 768 for the session; DISPLAY names it.
wine_display() {
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$root/display" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [[ -s $root/display ]] && break; sleep 0.1; done
  export DISPLAY=:$(cat "$root/display")
}

# wine_tray_host: starts the tray host (trayer, a bar of 120 x 32 at the top right) and sets $tray
# for the caller's clean-up; once its window is there, sets $ix $iy, the point where the one
# icon docks (the right end of the bar). Returns 1 when no bar appears.
wine_tray_host() {
  local tx ty tw th
  trayer --edge top --align right --widthtype pixel --width 120 --height 32 --transparent false >/dev/null 2>&1 &
  tray=$!
  read -r tx ty tw th < <(for _ in $(seq 40); do
    for w in $(xdotool search --class trayer 2>/dev/null); do xdotool getwindowgeometry --shell "$w" | tr '\n' ' '; echo; done |
      sed -n 's/.*X=\([0-9]*\) Y=\([0-9]*\) WIDTH=\(120\) HEIGHT=\([0-9]*\).*/\1 \2 \3 \4/p' | head -n 1 | grep . && break
    sleep 0.25
  done)
  [[ -n ${tx:-} ]] || return 1
  ix=$((tx + tw - 12)) iy=$((ty + th / 2))
}
