# The simulated headset: MCU and radio receiver on pseudo-terminals, HID report stream and
# cameras on sockets, a fake sysfs tree that the programs search; ready once it wrote DIR/ready.
# Both controllers play a few seconds of every control over and over (the driver host shows
# them); the haptic commands that reach the receiver go to its log.
demo_start orvel-sim "$DEMO_DIR/logs/orvel-sim.log" "simulated headset devices" \
  env ORVEL_SIM_RADIO_SCRIPT=demo "$DEMO_BIN/orvel-sim" --dir "$DEMO_DIR"
demo_wait orvel-sim 20 "no $DEMO_DIR/ready" test -e "$DEMO_DIR/ready"
