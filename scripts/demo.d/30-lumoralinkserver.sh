# The headset server: creates the data bus, opens the simulated headset and passes the display
# handshake with its MCU. Its registry file (with UserDataPath inside the demo folder) is the
# demo's own. It needs a sound server for the headset's audio endpoints: a private PulseAudio
# daemon in the demo's runtime folder, with a null output, and a null microphone and a null output named
# like the headset's. It runs in the demo folder, where its firmware manifest is. Ready once another
# process sees runState 4 on the bus.
demo_registry=$XDG_CONFIG_HOME/Software/OrvelCorporation/LumoraLink
mkdir -p "$demo_registry"
printf '{"UserDataPath": "%s/LumoraLink"}\n' "$XDG_DATA_HOME" > "$demo_registry/registry.json"

demo_start pulseaudio "$DEMO_DIR/logs/pulseaudio.log" "private sound server (null sink, \"Lumora R7\" source and sink)" \
  pulseaudio -n --daemonize=no --log-level=error --exit-idle-time=-1 --disallow-exit \
  --use-pid-file=no --system=no -L "module-null-sink sink_name=orvel_null" \
  -L module-native-protocol-unix \
  -L "module-null-source source_name=orvel_mic description='Lumora R7'" \
  -L "module-null-sink sink_name=orvel_headset sink_properties=device.description='Lumora\ R7'"
demo_wait pulseaudio 20 "no $XDG_RUNTIME_DIR/pulse/native" test -S "$XDG_RUNTIME_DIR/pulse/native"

# The firmware folder holds images of the versions the simulated parts already run: the update
# check finds nothing to do.
"$DEMO_BIN/orvel-sim-firmware" --dir "$DEMO_DIR/hmd_firmwares" ||
  { echo "demo: cannot write the firmware folder" >&2; exit 1; }

demo_start lumoralinkserver "$DEMO_DIR/logs/lumoralinkserver.log" \
  "headset server; log in data/LumoraLink/Log/" env -C "$DEMO_DIR" "$DEMO_BIN/lumoralinkserver"
demo_server_running() { "$DEMO_BUS_PEER" read 2>/dev/null | grep -qx 'runStatus=4'; }
demo_wait lumoralinkserver 90 "the headset run did not reach runState 4" demo_server_running
