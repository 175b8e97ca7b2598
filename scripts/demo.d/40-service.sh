# The controller tracking service: command socket on 127.0.0.1:36888, shared memory
# "controler_service_share", radio receiver found through the simulator's sysfs tree.
"$DEMO_BIN/lumoralinkhcsvc" </dev/null >"$DEMO_DIR/lumoralinkhcsvc.out" 2>&1 &
DEMO_PIDS+=($!)
echo "demo: lumoralinkhcsvc started (pid $!, log in ${XDG_STATE_HOME:-$HOME/.local/state}/ctrl_mrg_service.log)"
