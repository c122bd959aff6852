# The chown, rm and mkdir engines
set -euo pipefail
# On a copy of the app's tree, so that later steps see the sandbox as it was.
work="$SANDBOX/commands"
mkdir -p "$work"
cp -a "$SANDBOX/data/data/com.example.notes" "$work/notes"
ln -s "$SANDBOX/data/media/0" "$work/notes/files/shared-media"
# Give the tree to app 55 of user 10; the link is passed over, not followed.
run chown --recursive -- u10_a55:u10_a55 "$work/notes"
run stat "$work/notes" "$work/notes/files/list.txt" "$work/notes/files/drafts/one.txt" \
  "$SANDBOX/data/media/0"
# Each directory that -p makes gets the owner as it is made.
run mkdir --owner u10_system:u10_system -- -p "$work/media/10/Pictures/Trips"
run stat "$work" "$work/media" "$work/media/10/Pictures/Trips"
# Remove the tree; the link inside goes, what it points to stays.
run rm -- -r "$work/notes"
run stat "$work/notes" "$SANDBOX/data/media/0/DCIM/Camera/IMG_0001.jpg"
rm -rf "$work"
