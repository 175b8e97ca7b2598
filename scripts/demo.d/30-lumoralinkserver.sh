# The headset server: creates the data bus and waits in its request loop; a host-side accessor
# program then reads the bus as the companion application would.
config=${XDG_CONFIG_HOME:-$HOME/.config}/Software/OrvelCorporation/LumoraLink
if [ ! -e "$config/registry.json" ]; then
  mkdir -p "$config"
  printf '{"UserDataPath": "%s/LumoraLink"}\n' "${XDG_DATA_HOME:-$HOME/.local/share}" \
    > "$config/registry.json"
fi
"$DEMO_BIN/lumoralinkserver" > "$DEMO_DIR/lumoralinkserver.out" 2>&1 &
DEMO_PIDS+=($!)
for _ in $(seq 50); do
  "$DEMO_BIN/bus_peer" read > "$DEMO_DIR/bus.txt" 2>/dev/null && break
  sleep 0.1
done
if grep -q '^runStatus=' "$DEMO_DIR/bus.txt" 2>/dev/null; then
  echo "demo: lumoralinkserver bus: $(grep -E '^(runStatus|runMode)=' "$DEMO_DIR/bus.txt" | tr '\n' ' ')"
else
  echo "demo: lumoralinkserver: the bus could not be read (see $DEMO_DIR/lumoralinkserver.out)" >&2
fi
