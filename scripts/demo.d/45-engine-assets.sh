# The controller tracking engine starts from calibration files in the service's working folder
# (the folder of the host that starts it): the headset's camera rig and the simulated
# controllers' hand templates, whose IMU intrinsics decode the simulated receiver's counts.
mkdir -p "$DEMO_DIR/work"
cp "$here/../sim/assets/head.yaml" "$here/../sim/assets/template_left_hand.yaml" \
  "$here/../sim/assets/template_right_hand.yaml" "$DEMO_DIR/work/"
cd "$DEMO_DIR/work" || exit 1
# The controller-region detector's model, where the engine looks for it.
mkdir -p "$DEMO_DIR/work/assets/models"
cp "$here/../tamo_vesk/assets/models/best_new_int8.onnx" "$DEMO_DIR/work/assets/models/"
