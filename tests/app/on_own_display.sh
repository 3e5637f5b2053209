#!/bin/sh
# Runs the command on an X server of its own. The server picks a free display
# itself (-displayfd): xvfb-run -a guesses one, and two tests that start
# together can guess the same, the loser then talking to the other's server.
# Nor does it reset when its last client leaves (a helper that looks at the
# root window and goes): a client connecting during the reset is refused.
# The screen is VAULT_DISPLAY_SIZE (WIDTHxHEIGHT) large, 1280x900 unless set.
set -eu
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 "${VAULT_DISPLAY_SIZE:-1280x900}x24" -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/log" &
server=$!
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; rm -rf "$dir"' EXIT
# The number is written once the server takes connections.
tries=0
while [ ! -s "$dir/display" ]; do
    if ! kill -0 $server 2>/dev/null || [ $tries -ge 300 ]; then
        echo "no X server:" >&2
        cat "$dir/log" >&2
        exit 1
    fi
    tries=$((tries + 1))
    sleep 0.1
done
DISPLAY=:$(cat "$dir/display")
export DISPLAY
"$@"
