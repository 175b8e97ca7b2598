# Once the driver is alive the server enters SteamVR mode and its controller bridge starts the
# tracking service from its bin folder (in the server's working folder); the companion's
# pairing request then goes through the bus (a driver-side stand-in writes it), and the
# simulated controllers' status reaches the driver record. Ready once both are connected and
# paired there.
demo_server_steamvr() { "$DEMO_BUS_PEER" read 2>/dev/null | grep -qx 'runStatus=1'; }
# A service that ends while the bridge starts it (without its LED coding table, say) is named with
# what the server's log says and the service's own last words (on the server's output).
demo_service_failed() {
  local line
  line=$(grep -h -m 1 -E 'lumoralinkhcsvc ended during start-up|Process has exited with code' \
           "$XDG_DATA_HOME"/LumoraLink/Log/*.log 2>/dev/null | head -n 1)
  [ -z "$line" ] && return 1
  [ -t 1 ] && echo
  echo "demo: the tracking service lumoralinkhcsvc (started by the server's controller bridge)" \
       "has ended; the server's log says: $line" >&2
  local log
  for log in "$XDG_STATE_HOME/ctrl_mrg_service.log" "$DEMO_DIR/logs/lumoralinkserver.log"; do
    [ -s "$log" ] || continue
    if grep -q ' error:' "$log"; then
      echo "  errors in $log:" >&2
      grep ' error:' "$log" | tail -n 5 | sed 's/^/    /' >&2
    fi
    echo "  last lines of $log:" >&2
    tail -n 8 "$log" | sed 's/^/    /' >&2
  done
  exit 1
}
demo_server_steamvr_or_service_failed() { demo_service_failed; demo_server_steamvr; }
demo_wait lumoralinkserver 60 "the server did not enter SteamVR mode" demo_server_steamvr_or_service_failed
demo_service_pid() {
  local server
  server=${PART_PID[$(demo_index lumoralinkserver)]}
  pgrep -P "$server" -x lumoralinkhcsvc | head -n 1
}
demo_have_service_pid() { [ -n "$(demo_service_pid)" ]; }
demo_have_service_pid_or_failed() { demo_service_failed; demo_have_service_pid; }
demo_wait lumoralinkserver 30 "the server's controller bridge started no service" \
  demo_have_service_pid_or_failed
demo_adopt lumoralinkhcsvc "$(demo_service_pid)" "$XDG_STATE_HOME/ctrl_mrg_service.log" \
  "controller tracking service (started by the server's controller bridge)"
printf 'zc 1\n' | "$DEMO_BUS_PEER" driver >"$DEMO_DIR/logs/pairing.log" 2>&1
demo_paired() {
  "$DEMO_BUS_PEER" read 2>/dev/null |
    grep -c -x -e 'state10=1' -e 'state11=1' -e 'state18=1' -e 'state19=1' | grep -qx 4
}
demo_wait lumoralinkhcsvc 60 "the controllers did not pair (driver record)" demo_paired
demo_set_state lumoralinkhcsvc running
