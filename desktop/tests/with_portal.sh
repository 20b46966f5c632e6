#!/usr/bin/env bash
# Runs COMMAND as on a desktop that has a settings portal installed (any GNOME desktop): in a
# private mount namespace whose /usr also holds the packages in DEBS (xdg-desktop-portal, its GTK
# back end and what they need that this machine lacks), their GSettings schemas compiled as
# their installation would. The machine itself is not changed. Root only; without root or
# without the packages (scripts/fetch-portal-debs downloads them) it says so and exits 77.
#   with_portal.sh DEBS COMMAND...
set -euo pipefail
debs=$1
shift
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root for a private mount namespace"; exit 77; fi
shopt -s nullglob
packages=("$debs"/*.deb)
if [ ${#packages[@]} -eq 0 ]; then
  echo "skipped: no desktop portal packages in $debs (scripts/fetch-portal-debs downloads them)"
  exit 77
fi
if [ "${TOVREL_PORTAL_STAGE:-}" != mounts ]; then
  exec env TOVREL_PORTAL_STAGE=mounts unshare -m --propagation private "$0" "$debs" "$@"
fi
unset TOVREL_PORTAL_STAGE
layers=$(mktemp -d -t tovrel-portal.XXXXXX)
trap 'umount -l /usr 2>/dev/null || true; rm -rf "$layers"' EXIT
for deb in "${packages[@]}"; do dpkg-deb -x "$deb" "$layers/root"; done
# Files a package puts under /lib or /bin are under /usr on this system, whose /lib and /bin are
# links into /usr.
for d in bin sbin lib lib64; do
  if [ -d "$layers/root/$d" ] && [ ! -L "$layers/root/$d" ]; then
    mkdir -p "$layers/root/usr/$d"
    cp -a "$layers/root/$d/." "$layers/root/usr/$d/"
  fi
done
mkdir -p "$layers/upper" "$layers/work"
mount -t overlay overlay -o "lowerdir=$layers/root/usr:/usr,upperdir=$layers/upper,workdir=$layers/work" /usr
glib-compile-schemas /usr/share/glib-2.0/schemas
# A session bus as the desktop's own starts the portal, which answers for the name the app asks.
answer=$(dbus-run-session -- dbus-send --session --print-reply --reply-timeout=20000 --dest=org.freedesktop.portal.Desktop \
  /org/freedesktop/portal/desktop org.freedesktop.DBus.Peer.Ping 2>&1) || {
  echo "FAILED: the desktop's portal did not start here: $answer"
  exit 1
}
echo "ok: a desktop's session bus here starts its settings portal"
status=0
"$@" || status=$?
exit "$status"
