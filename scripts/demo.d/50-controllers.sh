# A host of the headset runtime library opens the controller system itself: the library starts
# the tracking service from its bin folder, the service finds the simulated radio receiver, and
# the host pairs both controllers. Ready once both are connected and paired.
demo_start zcht_host "$DEMO_DIR/logs/zcht_host.log" "runtime library host: controller system" \
  "$DEMO_BIN/zcht_host"
demo_service_pid() {
  sed -n 's/^zcht_host: controller system open, service pid \([0-9]*\)$/\1/p' \
    "$DEMO_DIR/logs/zcht_host.log" | head -n 1
}
demo_have_service_pid() { [ -n "$(demo_service_pid)" ]; }
demo_wait zcht_host 30 "the controller system did not open" demo_have_service_pid
demo_adopt lumoralinkhcsvc "$(demo_service_pid)" "$XDG_STATE_HOME/ctrl_mrg_service.log" \
  "controller tracking service (started by the runtime library)"
demo_wait zcht_host 60 "the controllers did not pair" \
  grep -q 'left connected=1 paired=1 .* right connected=1 paired=1 ' "$DEMO_DIR/logs/zcht_host.log"
demo_set_state lumoralinkhcsvc running
