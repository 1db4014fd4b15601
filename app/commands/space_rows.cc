// spaces and companies: the rail of joined spaces and the settings dialog's companies.
#include "app/commands/bodies.h"
#include "app/commands/lists.h"
#include "app/lib/app_state.h"

namespace commands {

Outcome body_spaces(CallContext& ctx, const Args&) {
  std::string out;
  views::write_list(out, space_list(spaces::clients(*ctx.state->spaces)), views::write_space_list_entry);
  return out;
}

Outcome body_companies(CallContext& ctx, const Args&) {
  const std::string active = ctx.state->current_space.get();
  std::string out;
  views::write_list(out, company_list(spaces::clients(*ctx.state->spaces), active), views::write_company_summary);
  return out;
}

}  // namespace commands
