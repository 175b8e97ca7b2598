# The controller tracking engine starts from calibration files in the service's working folder
# (the folder of the host that starts it, here the server's): the headset's camera rig and the
# simulated controllers' hand templates, whose IMU intrinsics decode the simulated receiver's
# counts, and the LED coding table of their LED models. The other hosts run in work/.
mkdir -p "$DEMO_DIR/work"
for folder in "$DEMO_DIR" "$DEMO_DIR/work"; do
  cp "$here/../sim/assets/head.yaml" "$here/../sim/assets/template_left_hand.yaml" \
    "$here/../sim/assets/template_right_hand.yaml" "$folder/"
  mkdir -p "$folder/assets/hashs"
  cp "$here/../tamo_vesk/assets/hashs/coding_table.bin" "$folder/assets/hashs/"
done
cd "$DEMO_DIR/work" || exit 1
# The controller-region detector's model, where the engine looks for it.
mkdir -p "$DEMO_DIR/work/assets/models"
cp "$here/../tamo_vesk/assets/models/best_new_int8.onnx" "$DEMO_DIR/work/assets/models/"
