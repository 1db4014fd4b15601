/*
 * Holds the process-wide view table as a function-local static and builds the viewer's close
 * record.
 */
#include "app/screen/open_views.h"

#include "app/call/control.h"

namespace screen {

OpenViews& OpenViews::get() {
  static OpenViews views;
  return views;
}

std::string close_record() {
  json::Value close = json::Value::object();
  close.set("ev", "close");
  return call::command_record(close);
}

}  // namespace screen
