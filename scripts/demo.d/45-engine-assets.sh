# The controller tracking engine starts from calibration files in the service's working folder
# (the folder of the host that starts it): the headset's camera rig and the simulated
# controllers' hand templates, whose IMU intrinsics decode the simulated receiver's counts, and
# the LED coding table of their LED models.
mkdir -p "$DEMO_DIR/work"
cp "$here/../sim/assets/head.yaml" "$here/../sim/assets/template_left_hand.yaml" \
  "$here/../sim/assets/template_right_hand.yaml" "$DEMO_DIR/work/"
mkdir -p "$DEMO_DIR/work/assets/hashs"
cp "$here/../tamo_vesk/assets/hashs/coding_table.bin" "$DEMO_DIR/work/assets/hashs/"
cd "$DEMO_DIR/work" || exit 1
