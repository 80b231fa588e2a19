#!/bin/sh
# Runs a command against a real Secret Service of its own: a private D-Bus
# session with a fresh GNOME Keyring, unlocked by a test password. Works
# headless and as root; nothing of the user's own keyring is touched.
# Usage: with-test-keyring.sh COMMAND [ARGUMENTS...]
set -eu

if [ "${1:-}" != "--inside-session" ]; then
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvane-keyring.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT INT TERM
    mkdir -m 700 "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/run"
    export ORVANE_KEYRING_SCRATCH="$scratch"
    export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
    export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run"
    unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS
    # A bus without the system's activatable services: nothing can answer an
    # unlock prompt, whatever desktop packages the machine has, so a locked
    # collection stays locked in every run.
    cat >"$scratch/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    status=0
    dbus-run-session --config-file="$scratch/bus.conf" -- sh "$0" --inside-session "$@" || status=$?
    exit "$status"
fi
shift

log="$ORVANE_KEYRING_SCRATCH/keyring.log"
printf '%s' "orvane-test-password" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$log" 2>&1 &
keyring=$!

# Wait until the keyring owns its bus name; a call before that would start a
# second, locked keyring through D-Bus activation.
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$keyring" 2>/dev/null; then
        echo "with-test-keyring: the keyring daemon did not start" >&2
        cat "$log" >&2
        kill "$keyring" 2>/dev/null || true
        exit 1
    fi
    sleep 0.1
done

status=0
"$@" || status=$?
kill "$keyring" 2>/dev/null || true
wait "$keyring" 2>/dev/null || true
exit "$status"
