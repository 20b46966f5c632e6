#!/usr/bin/env bash
# The update install of the real app with the product's fixed paths (/usr/bin/pkexec and
# /usr/lib/tovrel-provider/install-update), which exist only in this test's private mount
# namespace (overlays on /usr/bin and /usr/lib), on a virtual display, with the fake agent
# offering a prepared update. First the installer fails (its last line reaches the page, a second
# install at the same time is refused, the staged folder goes), then it succeeds and the app
# restarts into a new process that owns the window.  update_test.sh BIN_DIR ARTIFACTS BUS_CONFIG
# (as root; BUS_CONFIG: the tests' session bus configuration, session-bus.conf.in)
set -euo pipefail
bin=$(cd "$1" && pwd)
artifacts=$2
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root for a private mount namespace"; exit 77; fi

if [ "${TOVREL_UPDATE_TEST_STAGE:-}" = "" ]; then
  exec env TOVREL_UPDATE_TEST_STAGE=mounts unshare -m --propagation private "$self" "$@"
fi
if [ "$TOVREL_UPDATE_TEST_STAGE" = mounts ]; then
  layers=$(mktemp -d -t tovrel-update-layers.XXXXXX)
  for d in bin lib; do
    mkdir -p "$layers/$d/upper" "$layers/$d/work"
    mount -t overlay overlay -o "lowerdir=/usr/$d,upperdir=$layers/$d/upper,workdir=$layers/$d/work" "/usr/$d"
  done
  mkdir -p /usr/lib/tovrel-provider
  printf '#!/bin/sh\nexit 0\n' > /usr/lib/tovrel-provider/install-update
  chmod 0755 /usr/lib/tovrel-provider/install-update
  cat > /usr/bin/pkexec <<'PKEXEC'
#!/bin/sh
# Stand-in for pkexec: records its arguments and acts as pkexec-mode says.
echo "$@" >> "$UPDATE_WORK/pkexec-args"
case "$(cat "$UPDATE_WORK/pkexec-mode")" in
  fail) head -c 3000000 /dev/zero >&1; printf 'installer: the package is broken\n' >&2; exit 1 ;;
  ok) cp "$UPDATE_WORK/reply-plain" "$FAKE_AGENT_REPLY_FILE"; exit 0 ;;
esac
exit 126
PKEXEC
  chmod 0755 /usr/bin/pkexec
  export TOVREL_UPDATE_TEST_STAGE=display
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session --config-file="$3" -- "$self" "$bin" "$artifacts"
fi

mkdir -p "$artifacts"
work=$(mktemp -d -t tovrel-update.XXXXXX)
export UPDATE_WORK=$work
failures=0
check() { if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi; }
frame() { python3 -c 'import sys; b = sys.argv[1].encode(); sys.stdout.buffer.write(len(b).to_bytes(4, "big") + b)' "$1"; }
body() { python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.argv[1].split("body=", 1)[1]))' "$1"; }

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
export TOVREL_AGENT_BINARY=$bin/desktop-fake-agent FAKE_AGENT_LOG=$work/requests
export FAKE_AGENT_REPLY_FILE=$work/reply
prepared=$work/state/updates/prepared-1
frame "{\"result\":{\"run_update\":true,\"available\":true,\"directory\":\"$prepared\"}}" > "$work/reply-update"
frame '{"result":{"agent":{"phase":"stopped"}}}' > "$work/reply-plain"

wait_report() {  # wait_report LINE: waits for that many report lines
  for _ in $(seq 1 300); do
    [ -f "$work/report" ] && [ "$(wc -l < "$work/report")" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# 1. The installer fails.
mkdir -p "$prepared"
cp "$work/reply-update" "$work/reply"
echo fail > "$work/pkexec-mode"
"$bin/tovrel-provider-testpage" > "$work/app1.log" 2>&1 &
first=$!
check "the page reported the failed install" wait_report 1
report=$(body "$(sed -n 1p "$work/report")")
echo "page: $report"
check "failure text with the installer's last line" grep -q 'The update could not be installed. Sharing is stopped; try again. installer: the package is broken' <<< "$report"
check "a second install at the same time is refused" grep -q 'An update is already in progress.' <<< "$report"
check "the page was told installing" grep -q '"stages":\["installing"\]' <<< "$report"
check "pkexec ran the fixed installer on the folder" grep -qx "/usr/lib/tovrel-provider/install-update $prepared" "$work/pkexec-args"
check "the staged folder is gone" test ! -e "$prepared"
check "sharing was stopped first" grep -q '"method":"provider.stop"' "$work/requests"
wid=$(xdotool search --name '^Tovrel$' | head -1)
"$bin/desktop-wm-close" "$wid"
set +e; wait "$first"; status=$?; set -e
check "closed normally after the failure (got $status)" test "$status" = 0

# 2. The installer succeeds: the app restarts into a new process.
mkdir -p "$prepared"
cp "$work/reply-update" "$work/reply"
echo ok > "$work/pkexec-mode"
"$bin/tovrel-provider-testpage" > "$work/app2.log" 2>&1 &
old=$!
set +e; timeout 30 tail --pid="$old" -f /dev/null; wait "$old"; status=$?; set -e
check "the old app ended with 0 (got $status)" test "$status" = 0
check "the restarted app's page reported" wait_report 2
new_wid=$(xdotool search --name '^Tovrel$' | head -1 || true)
check "the new app owns a window" test -n "$new_wid"
new_pid=$(xdotool getwindowpid "$new_wid" 2>/dev/null || echo "")
check "it is another process" test -n "$new_pid" -a "$new_pid" != "$old"
check "the staged folder is gone" test ! -e "$prepared"
import -window root "$artifacts/desktop-after-update.png" || true
if [ -n "$new_wid" ]; then "$bin/desktop-wm-close" "$new_wid"; fi
if [ -n "$new_pid" ]; then
  for _ in $(seq 1 100); do kill -0 "$new_pid" 2>/dev/null || break; sleep 0.1; done
  check "the new app closes too" bash -c "! kill -0 $new_pid 2>/dev/null"
fi
rm -rf "$work"
if [ "$failures" -ne 0 ]; then echo "$failures update checks failed"; exit 1; fi
echo "all update checks passed"
