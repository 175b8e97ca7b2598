# The driver plug-in, run by orvel-vrhost in place of the tracking runtime, from the driver folder
# that `cmake --install` lays out (here into the demo's folder): it opens the bus that
# lumoralinkserver created, announces the headset (activated on the simulated panel with the
# driver's default settings) and both controllers, and marks the driver alive. Its log lines,
# poses and inputs go to its log; every pose also to DIR/poses.txt.
demo_prefix=$DEMO_DIR/install
if ! cmake --install "$DEMO_BIN/.." --prefix "$demo_prefix" >"$DEMO_DIR/logs/install.log" 2>&1; then
  echo "demo: cmake --install into $demo_prefix failed; last lines of $DEMO_DIR/logs/install.log:" >&2
  tail -n 15 "$DEMO_DIR/logs/install.log" | sed 's/^/    /' >&2
  exit 1
fi
demo_start orvel-vrhost "$DEMO_DIR/logs/vrhost.log" \
  "driver plug-in host: headset and controllers from $demo_prefix/lib/orvelhmd" "$demo_prefix/bin/orvel-vrhost" --poses "$DEMO_DIR/poses.txt"
demo_vrhost_announced() { grep -q '^announced' "$DEMO_DIR/logs/vrhost.log" 2>/dev/null; }
demo_wait orvel-vrhost 30 "the driver announced no devices" demo_vrhost_announced
demo_set_state orvel-vrhost running
