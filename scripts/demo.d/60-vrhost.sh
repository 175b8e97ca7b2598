# The driver plug-in, run by orvel-vrhost in place of the tracking runtime: it opens the bus that
# lumoralinkserver created, announces the headset and both controllers and marks the driver alive
# every millisecond, which is what moves the server into SteamVR mode. Its log lines, poses and
# inputs go to $DEMO_DIR/vrhost.txt.
"$DEMO_BIN/orvel-vrhost" </dev/null >"$DEMO_DIR/vrhost.txt" 2>&1 &
DEMO_PIDS+=($!)
# Start-up waits up to ten seconds for the server to switch the display to direct mode.
for _ in $(seq 150); do
  grep -qE '^(announced|provider Init: [1-9])' "$DEMO_DIR/vrhost.txt" 2>/dev/null && break
  sleep 0.1
done
if grep -q '^announced' "$DEMO_DIR/vrhost.txt"; then
  echo "demo: orvel-vrhost: $(grep '^announced' "$DEMO_DIR/vrhost.txt"):" \
    "$(grep -E '^  .* class=' "$DEMO_DIR/vrhost.txt" | sed 's/^  //; s/ class=.*//' | paste -sd ',')"
else
  echo "demo: orvel-vrhost: $(grep '^provider Init' "$DEMO_DIR/vrhost.txt" || echo 'no answer yet')" \
    "(see $DEMO_DIR/vrhost.txt)" >&2
fi
for _ in $(seq 30); do
  "$DEMO_BIN/bus_peer" read 2>/dev/null | grep -q '^runStatus=1$' && break
  sleep 0.1
done
echo "demo: lumoralinkserver after the driver: $("$DEMO_BIN/bus_peer" read 2>/dev/null | grep -E '^(runStatus|runMode)=' | tr '\n' ' ')"
