/*
 * Fills only the call id and token of a NodeConfig; every other field keeps its in-class default.
 */
#include "call/node/config.h"

namespace call::node {

NodeConfig default_config(std::string call_id, base::Bytes token) {
  NodeConfig c;
  c.call_id = std::move(call_id);
  c.token = std::move(token);
  return c;
}

}  // namespace call::node
