# Head tracking on a short rendered sequence: the simulated rig's room-slow trajectory replayed
# through the head-tracking exports, with its accuracy against the ground truth and its time per
# stereo pair. Runs once, before the status view (live tracking in the server comes later).
echo "demo: head tracking: rendering 2 s of room-slow and replaying it"
if "$DEMO_BIN/orvel-sequence" --trajectory room-slow --seconds 2 --out "$DEMO_DIR/head-replay" \
     >"$DEMO_DIR/logs/head-replay.log" 2>&1 &&
   "$DEMO_BIN/orvel-vslam-replay" "$DEMO_DIR/head-replay" >>"$DEMO_DIR/logs/head-replay.log" 2>&1; then
  grep -E '^(frames|ATE|ms per pair)' "$DEMO_DIR/logs/head-replay.log" | sed 's/^/  head tracking replay: /'
else
  echo "demo: head tracking replay failed; last lines of $DEMO_DIR/logs/head-replay.log:" >&2
  tail -n 5 "$DEMO_DIR/logs/head-replay.log" | sed 's/^/    /' >&2
fi
rm -rf "$DEMO_DIR/head-replay"
