// The frame of the handlers that act on one space: the space's client from the registry (or
// the code "no_space"), one core operation, and its value or the error's code.
#pragma once

#include <string>
#include <utility>

#include "app/commands/error_code.h"
#include "app/commands/table.h"
#include "app/lib/app_state.h"
#include "base/result.h"
#include "core/spaces/registry.h"

namespace commands {

// op(client&) -> Outcome, on the space named by the argument `space`.
template <class Op>
Outcome on_space(CallContext& ctx, const Args& args, Op&& op) {
  auto id = args.required<std::string>("space");
  if (!id) return std::unexpected(std::move(id).error());
  spaces::ClientHandle client = spaces::get(*ctx.state->spaces, *id);
  if (!client) return std::unexpected(std::string(kNoSpace));
  return std::forward<Op>(op)(*client);
}

// null for success, else the error's code.
inline Outcome null_or_code(const base::Result<void>& done) {
  if (!done) return std::unexpected(lib::error_code(done.error()));
  return std::string("null");
}

}  // namespace commands
