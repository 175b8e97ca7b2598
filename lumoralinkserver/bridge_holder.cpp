/*
 * Provides the process-wide bridge holder, constructed on first use.
 */
#include "lumoralinkserver/bridge_holder.h"

namespace orvel::server {

BridgeHolder& GetBridgeHolder() {
  static BridgeHolder holder;
  return holder;
}

}  // namespace orvel::server
