# The chown, rm and mkdir engines
set -euo pipefail
notes="$SANDBOX/data/data/com.example.notes"
media="$SANDBOX/data/media/10"
# Give the app's tree to app 55 of user 10, links passed over.
ln -sfn "$SANDBOX/data/media/0" "$notes/files/shared-media"
run chown --recursive -- u10_a55:u10_a55 "$notes"
run stat "$notes" "$notes/files/list.txt" "$notes/files/drafts/one.txt" "$SANDBOX/data/media/0"
# Make user 10's folders; each new one gets the owner as it is made.
run mkdir --owner u10_system:u10_system -- -p "$media/Pictures/Trips/2026"
run stat "$media" "$media/Pictures" "$media/Pictures/Trips/2026"
# Remove a tree; the link inside goes, what it points to stays.
run rm -- -r "$notes/files"
run stat "$notes" "$SANDBOX/data/media/0/DCIM/Camera/IMG_0001.jpg"
run rm -- "$notes/files"
