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
# The headset plays its one-minute timeline (--notices) over and over: pass-through presses,
# thermal status changes, both controllers' batteries running low and the headset taken off for
# 15 s, so that every notice of the driver shows once a minute (the status view names the one
# showing). A report run (DEMO_REPORT) or DEMO_NOTICES=0 leaves the timeline out, so that the
# measured figures are not those of a headset that is taken off and hot.
demo_notices=()
[ -z "${DEMO_REPORT:-}" ] && [ "${DEMO_NOTICES:-1}" != 0 ] && demo_notices=(--notices)
demo_start orvel-sim "$DEMO_DIR/logs/orvel-sim.log" \
  "simulated headset devices (head on $DEMO_TRAJECTORY, controllers on slow${demo_notices:+, notice timeline})" \
  env ORVEL_SIM_RADIO_SCRIPT=demo "$DEMO_BIN/orvel-sim" --dir "$DEMO_DIR" --trajectory "$DEMO_TRAJECTORY" \
  --back-and-forth --controllers slow "${demo_notices[@]}"
demo_wait orvel-sim 20 "no $DEMO_DIR/ready" test -e "$DEMO_DIR/ready"
