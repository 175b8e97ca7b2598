# The driver plug-in, run by orvel-vrhost in place of the tracking runtime: it opens the bus that
# lumoralinkserver created, announces the headset and both controllers, and marks the driver
# alive. Its log lines, poses and inputs go to its log; every pose also to DIR/poses.txt.
demo_start orvel-vrhost "$DEMO_DIR/logs/vrhost.log" "driver plug-in host: headset and controllers" \
  "$DEMO_BIN/orvel-vrhost" --poses "$DEMO_DIR/poses.txt"
demo_vrhost_announced() { grep -q '^announced' "$DEMO_DIR/logs/vrhost.log" 2>/dev/null; }
demo_wait orvel-vrhost 30 "the driver announced no devices" demo_vrhost_announced
demo_set_state orvel-vrhost running
