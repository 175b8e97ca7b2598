# Once the driver is alive the server enters SteamVR mode and its controller bridge starts the
# tracking service from its bin folder (in the server's working folder); the companion's
# pairing request then goes through the bus (a driver-side stand-in writes it), and the
# simulated controllers' status reaches the driver record. Ready once both are connected and
# paired there.
demo_server_steamvr() { "$DEMO_BIN/bus_peer" read 2>/dev/null | grep -qx 'runStatus=1'; }
demo_wait lumoralinkserver 60 "the server did not enter SteamVR mode" demo_server_steamvr
demo_service_pid() {
  local server
  server=${PART_PID[$(demo_index lumoralinkserver)]}
  pgrep -P "$server" -x lumoralinkhcsvc | head -n 1
}
demo_have_service_pid() { [ -n "$(demo_service_pid)" ]; }
demo_wait lumoralinkserver 30 "the server's controller bridge started no service" demo_have_service_pid
demo_adopt lumoralinkhcsvc "$(demo_service_pid)" "$XDG_STATE_HOME/ctrl_mrg_service.log" \
  "controller tracking service (started by the server's controller bridge)"
printf 'zc 1\n' | "$DEMO_BIN/bus_peer" driver >"$DEMO_DIR/logs/pairing.log" 2>&1
demo_paired() {
  "$DEMO_BIN/bus_peer" read 2>/dev/null |
    grep -c -x -e 'state10=1' -e 'state11=1' -e 'state18=1' -e 'state19=1' | grep -qx 4
}
demo_wait lumoralinkhcsvc 60 "the controllers did not pair (driver record)" demo_paired
demo_set_state lumoralinkhcsvc running
