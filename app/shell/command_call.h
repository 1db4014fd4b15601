// A command call from the page, as the bridge hands it to the command table: the name, the
// argument object (or the raw body when it was no JSON object), the calling window and the
// reply, which is answered exactly once. A reply dropped unanswered answers "sin respuesta", so
// the page never waits for ever.
//
// The dispatcher is a std::function<bool(CommandCall&&)>: true when it took the call (and owns
// its answer), false when it does not know the name; the call is then left untouched and the
// bridge answers "comando desconocido: <name>".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.h"

namespace shell {

class AppHandle;

inline constexpr std::string_view kNoReply = "sin respuesta";
inline constexpr std::string_view kMissingKey = "falta la clave obligatoria";
inline constexpr std::string_view kBytesNotJson = "se esperaba JSON y llegaron bytes";

// "comando desconocido: <name>".
std::string unknown_command(std::string_view name);
// The bridge's text for a bad argument: argumento "<key>" de <command>: <reason>. Inline, so
// that the command table's argument readers share it without linking the shell.
inline std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "argumento \"" + std::string(key) + "\" de " + std::string(command) + ": " + std::string(reason);
}

class Reply {
 public:
  // ok: the result as JSON text, or raw bytes of `type`; otherwise the error text.
  struct Answer {
    bool ok = false;
    std::string text;
    std::string type;  // empty for JSON
  };
  using Sink = std::function<void(Answer)>;

  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(Reply&& o) noexcept : sink_(std::exchange(o.sink_, nullptr)) {}
  Reply& operator=(Reply&& o) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Only the first answer counts; later ones are dropped.
  void ok(std::string json_text) { answer({true, std::move(json_text), {}}); }
  // A raw result (a picture, a file's bytes): answered as is, with `type` as its content type.
  void ok_bytes(std::string type, std::string bytes) { answer({true, std::move(bytes), std::move(type)}); }
  void err(std::string text) { answer({false, std::move(text), {}}); }
  bool answered() const { return !sink_; }

 private:
  void answer(Answer a);
  Sink sink_;
};

struct CommandCall {
  std::string name;
  std::variant<json::Value, std::string> args;  // the argument object, or the body's bytes
  std::string window;                           // the calling window's label
  std::shared_ptr<AppHandle> app;
  Reply reply;
};

using Dispatcher = std::function<bool(CommandCall&&)>;

inline constexpr std::string_view kJsonType = "application/json";

// An answer as both routes of the bridge (the page's scheme and the loopback test mode) send
// it: 200 with the result and its type, else `error_status` with the text as a JSON string.
struct BridgeAnswer {
  int status = 0;
  std::string type;
  std::string body;
};
BridgeAnswer bridge_answer(Reply::Answer a, int error_status);

}  // namespace shell
