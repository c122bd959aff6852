# Chunked copy: a transfer that a reboot interrupts, then a clean one
set -euo pipefail
# Only warnings and errors: every block of a transfer logs a line at INFO.
export VESK_LOG_LEVEL=W
src="$SANDBOX/data/media/0/Movies/trip.mp4"
dst="$SANDBOX/data/media/10/Movies/trip.mp4"
mkdir -p "$(dirname "$src")"
head -c 64000000 /dev/urandom >"$src"

# Another process announces a reboot through the property file as soon as the
# session's temporary file appears.
export VESK_PROPERTY_FILE="$SANDBOX/properties"
: >"$VESK_PROPERTY_FILE"
(
  while [ ! -e "${dst}_tmp7" ]; do sleep 0.005; done
  echo 'sys.powerctl=reboot,userrequested' >"$VESK_PROPERTY_FILE"
) &
run chunk "$src" "$dst" --user 10 --session 7 --range 16384
wait
echo "temporary file after the reboot notice: $(ls "${dst}_tmp7" 2>/dev/null || echo none)"
run chunk "$src" "$dst" --user 10 --session 7 --from 16384

# The device is up again: the whole transfer runs through.
: >"$VESK_PROPERTY_FILE"
run chunk "$src" "$dst" --user 10 --session 8 --range 8388608
cmp "$src" "$dst" && echo "destination equals the source"
run stat "$SANDBOX/data/media/10/Movies" "$dst"
run ls "$SANDBOX/data/media/10/Movies"
run cancel "$dst" --session 8
