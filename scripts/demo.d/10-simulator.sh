# The simulated headset: MCU and radio receiver on pseudo-terminals, HID report stream and
# cameras on sockets, a fake sysfs tree that the programs search; ready once it wrote DIR/ready.
demo_start orvel-sim "$DEMO_DIR/logs/orvel-sim.log" "simulated headset devices" \
  "$DEMO_BIN/orvel-sim" --dir "$DEMO_DIR"
demo_wait orvel-sim 20 "no $DEMO_DIR/ready" test -e "$DEMO_DIR/ready"
