#!/usr/bin/env bash
# The real desktop app on a virtual display with the real agent: run under
#   xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session --config-file=BUS_CONFIG -- \
#     display_test.sh BIN_DIR ARTIFACTS
# on a session bus of its own that starts none of the machine's services (session-bus.conf.in).
# It checks the window, the page's own report of the bridge (sent through a mailto: handler that
# this test installs), the keys and menus, the owner lock, the agent's process setting, the
# single-instance handoff, the close sequence (close button, Ctrl+Q, Ctrl+W) and the exit without
# a display. Screenshots go to ARTIFACTS.
set -euo pipefail
bin=$1
artifacts=$2
mkdir -p "$artifacts"
work=$(mktemp -d -t tovrel-display.XXXXXX)
app_pid=
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

mkdir -p "$work/state" "$work/home" "$work/xdg/config" "$work/xdg/data/applications"
cat > "$work/xdg/data/applications/tovrel-report.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Report
Exec=/bin/sh -c 'printf "%%s\\\\n" "\$1" >> $work/report' sh %u
MimeType=x-scheme-handler/mailto;
NoDisplay=true
DESKTOP
printf '[Default Applications]\nx-scheme-handler/mailto=tovrel-report.desktop\n' > "$work/xdg/config/mimeapps.list"
export HOME=$work/home XDG_CONFIG_HOME=$work/xdg/config XDG_DATA_HOME=$work/xdg/data
export XDG_DATA_DIRS=$work/xdg/data:/usr/share/
export TOVREL_PROVIDER_STATE_DIR=$work/state TOVREL_PROVIDER_SOCKET=$work/state/agent.sock
unset TOVREL_AGENT_BINARY TOVREL_PROVIDER_CONTROL || true
export TOVREL_MANAGED_WORKER_PROCESS=1  # must not reach the agent

app=$bin/tovrel-provider-testpage
"$app" > "$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 1 200); do grep -q 'body=' "$work/report" 2>/dev/null && break; sleep 0.1; done
check "the page reported" grep -q 'body=' "$work/report"
report=$(python3 -c 'import sys, urllib.parse; u = [l for l in open(sys.argv[1]) if "body=" in l][0].strip(); print(urllib.parse.unquote(u.split("body=", 1)[1]))' "$work/report" 2>/dev/null || echo '{}')
field() { python3 -c 'import json, sys; print(json.dumps(json.loads(sys.argv[1]).get(sys.argv[2])))' "$report" "$1"; }
check "bridge present and frozen" test "$(field present) $(field frozen)" = "true true"
check "state_get reached the agent" grep -q '"phase": "stopped"' <<< "$(field state_get)"
check "version" test "$(field version)" = '{"ok": "0.11.14"}'
check "agent refusal as a plain message" test "$(field pair_empty)" = '{"error": "invalid_request: pairing code is invalid"}'
check "argument refusal" grep -q 'missing required key code' <<< "$(field pair_missing)"
check "unknown command" test "$(field unknown)" = '{"error": "Command state-get not found"}'
check "file: links refused" grep -q 'Not allowed to open' <<< "$(field open_file)"
check "a frame of another origin is refused" grep -q "may not use the app's native commands" <<< "$(field frame)"
check "navigation to another origin refused" test "$(field still_here)" = '"tovrel:"'
check "a new-window link went to the default handler" grep -qx 'mailto:link@tovrel.test' "$work/report"
check "the page was not navigated by it" test "$(field after_link)" = '"tovrel:"'
echo "page round trip: $(field round_trip_ms)"

wid=$(xdotool search --name '^Tovrel$' | head -1)
check "window titled Tovrel" test -n "$wid"
geometry=$(xwininfo -id "$wid" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
check "window 940x780 (got $geometry)" test "$geometry" = 940x780
check "minimum size 520x560" grep -q 'minimum size: 520 by 560' <<< "$(xprop -id "$wid" WM_NORMAL_HINTS)"
check "32x32 window icon" grep -q 'Icon (32 x 32)' <<< "$(xprop -id "$wid" _NET_WM_ICON | head -2)"
import -window root "$artifacts/desktop-window-root.png"
import -window "$wid" "$artifacts/desktop-window.png"

check "owner lock held" bash -c "! flock -n '$work/state/desktop-owner.lock' true"
# The window draws without GL, so its process loads no GL driver (Mesa's bring LLVM along).
check "no GL driver in the window's process" bash -c "! grep -qE '/dri/|_dri\\.so|libLLVM' /proc/$app_pid/maps"
agent=$(pgrep -P "$app_pid" -x tovrel-agent | head -1 || true)
check "agent started by the app" test -n "$agent"
if [ -n "$agent" ]; then
  environ=$(tr '\0' '\n' < "/proc/$agent/environ")
  check "agent owner variable" grep -qx 'TOVREL_DESKTOP_OWNER=1' <<< "$environ"
  check "agent state folder" grep -qx "TOVREL_PROVIDER_STATE_DIR=$work/state" <<< "$environ"
  check "agent socket" grep -qx "TOVREL_PROVIDER_SOCKET=$work/state/agent.sock" <<< "$environ"
  check "no worker flag" bash -c "! grep -q '^TOVREL_MANAGED_WORKER_PROCESS=' <<< '$environ'"
  check "no GL switch passed on" bash -c "! grep -qE '^(GDK_GL|__EGL_VENDOR_LIBRARY_DIRS)=' <<< '$environ'"
  check "agent leads its own group" test "$(ps -o pgid= -p "$agent" | tr -d ' ')" = "$agent"
  check "agent input is a pipe" grep -q '^pipe:' <<< "$(readlink "/proc/$agent/fd/0")"
  check "agent output to agent.log" test "$(readlink "/proc/$agent/fd/1")" = "$work/state/agent.log"
  check "agent errors to agent.log" test "$(readlink "/proc/$agent/fd/2")" = "$work/state/agent.log"
  check "agent signal mask empty" grep -q '^SigBlk:\s*0*$' "/proc/$agent/status"
fi

# Second start: hands over, ends with 0 and brings the one window forward.
xmessage -name other "another window" &
other=$!
sleep 0.5
xdotool windowfocus "$(xdotool search --name '^xmessage$' | head -1)" 2>/dev/null || true
set +e
timeout 20 "$app" > "$work/second.log" 2>&1
second=$?
set -e
check "second start exits 0 (got $second)" test "$second" = 0
sleep 0.5
check "the window has the focus" test "$(xdotool getwindowfocus)" = "$wid"
kill "$other" 2>/dev/null || true
check "still one window" test "$(xdotool search --name '^Tovrel$' | wc -l)" = 1

# Keys and menus as in other GNOME apps. The reload keys do nothing: a reload would load the page
# again, which it reports. The page's own context menu (Back, Forward, Stop, Reload) is not
# offered; a text field's keeps its editing items.
loads() { grep -c '^mailto:loaded@tovrel.test$' "$work/report" 2>/dev/null || true; }
popups() {  # the mapped override-redirect windows (menus) on the display
  local w n=0
  for w in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do
    xwininfo -id "$w" | grep -q 'Map State: IsViewable' && xwininfo -id "$w" | grep -q 'Override Redirect State: yes' &&
      n=$((n + 1))
  done
  echo "$n"
}
xdotool windowfocus --sync "$wid" 2>/dev/null || true
check "the page loaded once" test "$(loads)" = 1
xdotool key --clearmodifiers F5 ctrl+r shift+F5 ctrl+F5 ctrl+shift+r
sleep 3
check "F5 and Ctrl+R do not reload the page (loads: $(loads))" test "$(loads)" = 1
before=$(popups)
xdotool mousemove --window "$wid" 470 600 click 3
sleep 1
import -window root "$artifacts/desktop-context-menu-page.png"
check "no context menu on the page" test "$(popups)" = "$before"
xdotool key Escape
xdotool mousemove --window "$wid" 100 20 click 3
sleep 1
import -window root "$artifacts/desktop-context-menu-field.png"
check "a text field's context menu" test "$(popups)" -gt "$before"
xdotool key Escape
sleep 0.3

# Close as the window manager would: the title changes, then everything ends with status 0.
LC_ALL=C.UTF-8 xprop -spy -id "$wid" _NET_WM_NAME > "$work/titles" 2>/dev/null &
spy=$!
sleep 0.3
"$bin/desktop-wm-close" "$wid"
set +e
timeout 15 tail --pid="$app_pid" -f /dev/null
wait "$app_pid"
status=$?
set -e
app_pid=
check "app exited 0 (got $status)" test "$status" = 0
kill "$spy" 2>/dev/null || true
check "stopping title" grep -q 'Tovrel — stopping…' "$work/titles"
if [ -n "$agent" ]; then
  check "agent gone" bash -c "! kill -0 $agent 2>/dev/null"
  check "nothing left in its group" bash -c "! pgrep -g $agent >/dev/null"
fi
check "owner lock released" flock -n "$work/state/desktop-owner.lock" true

# Ctrl+Q and Ctrl+W close the window the way its close button does.
close_by_key() {  # close_by_key KEY
  local state=$work/state-$1 win= status
  rm -f "$work/report"
  TOVREL_PROVIDER_STATE_DIR=$state TOVREL_PROVIDER_SOCKET=$state/agent.sock "$app" > "$work/$1.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 1 200); do [ "$(loads)" = 1 ] && break; sleep 0.1; done
  for _ in $(seq 1 50); do
    win=$(xdotool search --onlyvisible --name '^Tovrel$' | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.1
  done
  local key_agent
  key_agent=$(pgrep -P "$app_pid" -x tovrel-agent | head -1 || true)
  check "$1: the app is up with its agent" test -n "$win" -a -n "$key_agent"
  LC_ALL=C.UTF-8 xprop -spy -id "$win" _NET_WM_NAME > "$work/titles-$1" 2>/dev/null &
  local key_spy=$!
  sleep 0.3
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  xdotool key --clearmodifiers "$1"
  set +e
  timeout 15 tail --pid="$app_pid" -f /dev/null
  kill -0 "$app_pid" 2>/dev/null && kill -KILL "$app_pid"
  wait "$app_pid"
  status=$?
  set -e
  app_pid=
  kill "$key_spy" 2>/dev/null || true
  check "$1: app exited 0 (got $status)" test "$status" = 0
  check "$1: stopping title" grep -q 'Tovrel — stopping…' "$work/titles-$1"
  [ -z "$key_agent" ] || check "$1: agent gone" bash -c "! kill -0 $key_agent 2>/dev/null"
  check "$1: owner lock released" flock -n "$state/desktop-owner.lock" true
}
close_by_key ctrl+q
close_by_key ctrl+w

# The real page of a linked computer (the setup view with the model list), as a person sees it:
# light, then dark once the desktop switches (live), at the window's size and at its minimum; the
# window cannot be made smaller than the minimum. The link's gateway is a closed loopback port:
# nothing is reached.
if [ -x "$bin/tovrel-provider" ]; then
  export TOVREL_PROVIDER_STATE_DIR=$work/state-ui TOVREL_PROVIDER_SOCKET=$work/state-ui/agent.sock
  mkdir -m 0700 "$work/state-ui"
  (umask 077 && printf '{"gateway": "ws://127.0.0.1:9/internal/provider/connect", "node_id": "node_display", "node_token": "ntk_display"}' \
    > "$work/state-ui/credential.json")
  # Light first; the desktop turns dark after 15 s. A shot counts once the page is drawn (more
  # than a few colours), in the scheme asked for (mostly bright or mostly dark: the focused
  # field's blinking caret alone makes two shots differ) and has stayed the same for a moment.
  "$bin/desktop-fake-portal" 2 1 15 > "$work/portal.out" 2> "$work/portal.err" &
  portal=$!
  for _ in $(seq 1 50); do
    if grep -q '^owns ' "$work/portal.out" || ! kill -0 "$portal" 2>/dev/null; then break; fi
    sleep 0.1
  done
  check "the fake portal owns its name" grep -qx 'owns org.freedesktop.portal.Desktop' "$work/portal.out"
  "$bin/tovrel-provider" > "$work/ui.log" 2>&1 &
  app_pid=$!
  ui=
  for _ in $(seq 1 100); do ui=$(xdotool search --name '^Tovrel$' | head -1 || true); [ -n "$ui" ] && break; sleep 0.1; done
  shot() {  # shot FILE light|dark: waits up to about 25 s for a settled, drawn page in that scheme
    local next=${1%.png}-next.png previous=${1%.png}-previous.png bright=1
    [ "$2" = light ] || bright=0
    rm -f "$previous"
    for _ in $(seq 1 40); do
      import -window "$ui" "$next"
      if [ "$(identify -format %k "$next")" -gt 64 ] &&
        [ "$(identify -format '%[fx:mean > 0.5]' "$next")" = "$bright" ] && cmp -s "$next" "$previous"; then
        mv "$next" "$1"
        rm -f "$previous"
        return 0
      fi
      mv "$next" "$previous"
      sleep 0.5
    done
    mv "$previous" "$1"
    return 1
  }
  check "the light page drawn" shot "$artifacts/desktop-ui-light.png" light
  check "the dark page drawn" shot "$artifacts/desktop-ui-dark.png" dark
  # A right-click on the page above the model list (where the page offers no menu) leaves the
  # chosen row as it was drawn: the web engine was seen to leave a row's name, notes and radio
  # button undrawn, until the page scrolled, in 2 of 5 tries. The chosen row is the largest patch
  # of its fill (--green-soft of the dark scheme); a few pixels of a rounded corner may differ.
  row=$(convert "$artifacts/desktop-ui-dark.png" -fill black +opaque '#102b22' -fill white -opaque '#102b22' \
    -define connected-components:verbose=true -connected-components 4 null: |
    awk '/srgb\(255,255,255\)/ && !found {print $2; found = 1}' || true)
  check "a chosen model row on the page (at ${row:-none})" test -n "$row"
  if [ -n "$row" ]; then
    changed=0
    row_y=$(cut -d+ -f3 <<< "$row")
    for x in 12 300 600 12 300; do
      xdotool mousemove --window "$ui" "$x" $((row_y - 24))
      sleep 0.3
      import -window "$ui" "$work/page.png" && convert "$work/page.png" -crop "$row" +repage "$work/row-before.png"
      xdotool click 3
      sleep 1
      import -window "$ui" "$work/page.png" && convert "$work/page.png" -crop "$row" +repage "$work/row-after.png"
      differ=$(compare -metric AE "$work/row-before.png" "$work/row-after.png" null: 2>&1 || true)
      if awk -v n="$differ" 'BEGIN { exit !(n + 0 > 100) }'; then
        changed=$((changed + 1))
        cp "$work/row-before.png" "$artifacts/desktop-ui-row-before-right-click.png"
        cp "$work/row-after.png" "$artifacts/desktop-ui-row-after-right-click.png"
      fi
    done
    check "a right-click above the list leaves the chosen row drawn (changed in $changed of 5)" test "$changed" = 0
  fi
  xdotool windowsize "$ui" 300 300
  sleep 1
  import -window "$ui" "$artifacts/desktop-ui-dark-minimum.png"
  size=$(xwininfo -id "$ui" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
  check "no smaller than 520x560 (got $size)" test "$size" = 520x560
  check "light and dark differ" bash -c "! cmp -s '$artifacts/desktop-ui-light.png' '$artifacts/desktop-ui-dark.png'"
  kill -TERM "$app_pid"
  set +e
  wait "$app_pid"
  status=$?
  set -e
  app_pid=
  check "the real app exits 0 on SIGTERM (got $status)" test "$status" = 0
  check "the fake portal kept its name" kill -0 "$portal"
  kill "$portal" 2>/dev/null || true
  [ ! -s "$work/portal.err" ] || { echo "fake portal:"; cat "$work/portal.err"; }
fi

# An app that is killed runs none of its shutdown: its agent sees its input end and stops itself.
export TOVREL_PROVIDER_STATE_DIR=$work/state-kill TOVREL_PROVIDER_SOCKET=$work/state-kill/agent.sock
rm -f "$work/report"
"$app" > "$work/kill.log" 2>&1 &
app_pid=$!
for _ in $(seq 1 200); do grep -q 'body=' "$work/report" 2>/dev/null && break; sleep 0.1; done
orphan=$(pgrep -P "$app_pid" -x tovrel-agent | head -1 || true)
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=
check "the killed app had an agent" test -n "$orphan"
if [ -n "$orphan" ]; then
  for _ in $(seq 1 100); do kill -0 "$orphan" 2>/dev/null || break; sleep 0.1; done
  check "its agent stopped by itself" bash -c "! kill -0 $orphan 2>/dev/null"
fi

set +e
env -u DISPLAY -u WAYLAND_DISPLAY "$app" > "$work/nodisplay.log" 2>&1
nodisplay=$?
set -e
check "exit 101 without a display (got $nodisplay)" test "$nodisplay" = 101
check "build error message" grep -q 'error while building Tovrel Provider' "$work/nodisplay.log"

if [ "$failures" -ne 0 ]; then
  echo "app log:"; cat "$work/app.log"
  echo "$failures display checks failed"
  exit 1
fi
echo "all display checks passed"
