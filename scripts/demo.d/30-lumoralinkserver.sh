# The headset server: creates the data bus and waits for requests. Its registry file (with
# UserDataPath inside the demo folder) is the demo's own. Ready once another process can open
# the bus.
demo_registry=$XDG_CONFIG_HOME/Software/OrvelCorporation/LumoraLink
mkdir -p "$demo_registry"
printf '{"UserDataPath": "%s/LumoraLink"}\n' "$XDG_DATA_HOME" > "$demo_registry/registry.json"
demo_start lumoralinkserver "$DEMO_DIR/logs/lumoralinkserver.log" \
  "headset server; log in data/LumoraLink/Log/" "$DEMO_BIN/lumoralinkserver"
demo_wait lumoralinkserver 20 "the data bus could not be opened" \
  "$DEMO_BIN/bus_peer" read >/dev/null 2>&1
