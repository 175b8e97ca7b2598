# The controller tracking engine starts from calibration files in the service's working folder
# (the folder of the host that starts it, here the server's): the headset's camera rig and the
# simulated controllers' hand templates, whose IMU intrinsics decode the simulated receiver's
# counts, and the LED coding table of their LED models. The other hosts run in work/.
mkdir -p "$DEMO_DIR/work"
for folder in "$DEMO_DIR" "$DEMO_DIR/work"; do
  cp "$here/../sim/assets/head.yaml" "$here/../sim/assets/template_left_hand.yaml" \
    "$here/../sim/assets/template_right_hand.yaml" "$folder/"
  mkdir -p "$folder/assets/hashs" "$folder/assets/models"
  # Without its coding table the service ends at start-up (the controllers part reports that).
  [ -f "$here/../tamo_vesk/assets/hashs/coding_table.bin" ] &&
    cp "$here/../tamo_vesk/assets/hashs/coding_table.bin" "$folder/assets/hashs/"
  # The controller-region detector's model, where the engine looks for it; without it the engine
  # runs with its detector off (the status line says so).
  [ -f "$here/../tamo_vesk/assets/models/best_new_int8.onnx" ] &&
    cp "$here/../tamo_vesk/assets/models/best_new_int8.onnx" "$folder/assets/models/"
done
[ -f "$here/../tamo_vesk/assets/hashs/coding_table.bin" ] ||
  echo "demo: no LED coding table in tamo_vesk/assets/hashs/: the tracking service will end" >&2
[ -f "$here/../tamo_vesk/assets/models/best_new_int8.onnx" ] ||
  echo "demo: no detector model in tamo_vesk/assets/models/: the detector will be off" >&2
cd "$DEMO_DIR/work" || exit 1
