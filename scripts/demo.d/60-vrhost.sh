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

# The headset as the driver host sees it, for the status view: the notice the driver shows on the
# panel (from its "Notice N" log lines) and the newest pose's result (201: not worn for 10 s) and
# connection.
demo_headset() {
  local log=$DEMO_DIR/logs/vrhost.log notice status result connected name
  notice=$(grep -ao 'LOG: Notice -\?[0-9]*' "$log" 2>/dev/null | tail -n 1 | sed 's/.* //')
  status=$(grep -a '^device 0 ' "$log" 2>/dev/null | tail -n 1)
  result=$(sed -n 's/.* result=\([0-9]*\).*/\1/p' <<<"$status")
  connected=$(sed -n 's/.* connected=\([0-9]\).*/\1/p' <<<"$status")
  case ${notice:--1} in
    -1) name="none" ;;
    0) name="left controller battery low" ;;
    1) name="left controller battery very low" ;;
    2) name="right controller battery low" ;;
    3) name="right controller battery very low" ;;
    10) name="headset hot, functions being limited" ;;
    11) name="headset hot, functions will be limited" ;;
    12) name="headset hot, functions limited" ;;
    13) name="headset hot, display and audio will be limited" ;;
    14) name="USB connector hot" ;;
    15) name="temperature normal again" ;;
    *) name="headset hot" ;;
  esac
  case $result in
    200) result="200 running" ;;
    201) result="201 out of range (not worn)" ;;
    "") result="none yet" ;;
  esac
  echo "headset notice ${notice:--1} ($name), pose $result, connected ${connected:-?}"
}
