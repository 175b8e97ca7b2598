# The figures of the status view: server state from the bus, headset IMU reports/s through the
# runtime library, controllers' state, battery and clock offset from the service's shared memory.
demo_start demo_status "$DEMO_DIR/logs/demo_status.log" "reads the figures shown below" \
  "$DEMO_BIN/demo_status" --out "$DEMO_DIR/figures.txt" --period-ms $((DEMO_PERIOD * 1000))
demo_wait demo_status 10 "no figures written" test -s "$DEMO_DIR/figures.txt"
