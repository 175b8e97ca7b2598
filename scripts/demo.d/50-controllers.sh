# Runs after the standalone service start: opening the controller system replaces that service
# with the one the runtime library starts itself.
# A host of the headset runtime library opens the controller system itself: the library starts
# the tracking service, which finds the simulated radio receiver; the host then pairs the
# controllers and prints their state once a second (in $DEMO_DIR/controllers.txt).
"$DEMO_BIN/zcht_host" > "$DEMO_DIR/controllers.txt" 2>&1 &
DEMO_PIDS+=($!)
for _ in $(seq 100); do
  grep -q 'left connected=1.*right connected=1' "$DEMO_DIR/controllers.txt" 2>/dev/null && break
  sleep 0.1
done
echo "demo: controllers: $(tail -n 1 "$DEMO_DIR/controllers.txt")"
