# The simulated headset: MCU and radio receiver on pseudo-terminals, HID report stream and
# cameras on sockets, a fake sysfs tree that the programs search; ready once it wrote DIR/ready.
# The head moves along the scenario's trajectory, forwards and backwards for as long as the demo
# runs (HID samples and stereo frames from one ground truth; its calibration document is
# DIR/orvelhmd_conf.json, in the server's working folder), so the server's head tracking publishes
# live head poses; the head's and the controllers' truth goes to DIR/truth.txt as it happens. Both
# controllers play a few seconds of every control over and over (the driver host shows them); the
# haptic commands that reach the receiver go to its log. The controllers sweep slowly in front of
# the headset: the receiver's IMU samples and the odd stereo frames (their LEDs, which the server
# hands to the controller tracking service) follow the same motion, on the sequence's clock.
demo_start orvel-sim "$DEMO_DIR/logs/orvel-sim.log" \
  "simulated headset devices (head on $DEMO_TRAJECTORY, controllers on slow)" \
  env ORVEL_SIM_RADIO_SCRIPT=demo "$DEMO_BIN/orvel-sim" --dir "$DEMO_DIR" --trajectory "$DEMO_TRAJECTORY" \
  --back-and-forth --controllers slow
demo_wait orvel-sim 20 "no $DEMO_DIR/ready" test -e "$DEMO_DIR/ready"
