# Storage maintenance: holders, a wiped sdcard, default folders
set -euo pipefail
sd="$SANDBOX/data/media/0"
mkdir -p "$sd/Android/data/com.example.notes" "$sd/Music" "$sd/Radizez/keep"
printf 'app cache\n' >"$sd/Android/data/com.example.notes/cache.bin"
printf 'song\n' >"$sd/Music/song.mp3"
printf 'kept folder content\n' >"$sd/Radizez/keep/note.txt"

# A process that keeps a file of the sdcard open on its standard input.
sleep 30 <"$sd/Music/song.mp3" &
holder=$!
sleep 0.2

run holders "$sd"
run reset "$sd" --root --options 0x5
echo "left on the sdcard:"
(cd "$sd" && find . | sort | sed 's/^/  /')
run holders "$sd" --kill
wait "$holder" 2>/dev/null || echo "the holder ended with status $?"

mkdir -p "$SANDBOX/data/media/10"
echo "(Download and Movies exist already from the copies above: each logs that it could not be"
echo " made, and is labelled all the same)"
run default-dirs --user 10 "$SANDBOX/data/media/10"
run stat "$SANDBOX/data/media/10/DCIM" "$SANDBOX/data/media/10/Music"
run default-dirs --user 0 "$SANDBOX/data/media/10"
