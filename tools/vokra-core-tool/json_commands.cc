// json-canon and json-check: the JSON engine and the record readers from the command line.
#include <optional>

#include "base/encoding.h"
#include "base/json/value.h"
#include "tools/vokra-core-tool/records.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// json-canon [--retained] [--pretty]: one JSON text written back from a sorted tree (or, with
// --retained, a tree in received order), compact or indented.
int json_canon(const Command& self, Args args) {
  // The two flags may come in any order or repeat; any other argument gives usage.
  bool retained = false;
  bool pretty = false;
  for (auto a : args) {
    if (a == "--retained") {
      retained = true;
    } else if (a == "--pretty") {
      pretty = true;
    } else {
      return usage(self);
    }
  }
  const std::string input = read_stdin();
  // The same bytes feed whichever reader is chosen, so both see identical input.
  const auto bytes = base::as_bytes(input);
  std::string out;
  if (retained) {
    auto v = json::OrderedValue::from_slice(bytes);
    if (!v) return tool::fail(v.error());
    out = pretty ? v->to_pretty_string() : v->to_string();
  } else {
    auto v = json::Value::from_slice(bytes);
    if (!v) return tool::fail(v.error());
    out = pretty ? v->to_pretty_string() : v->to_string();
  }
  write_line(out);
  return 0;
}

// Maps a --form name to a Form; an unknown name gives nothing, which json_check turns into usage.
std::optional<Form> parse_form(std::string_view name) {
  if (name == "text") return Form::text;
  if (name == "bytes") return Form::bytes;
  if (name == "buffered") return Form::buffered;
  if (name == "value") return Form::value;
  return std::nullopt;
}

// json-check RECORD [--form text|bytes|buffered|value] [--diag]
int json_check(const Command& self, Args args) {
  if (args.empty()) return usage(self);
  const RecordEntry* entry = nullptr;
  // The loop has no break, so if two entries shared a name the last would be used.
  for (const auto& e : record_entries()) {
    if (e.name == args[0]) entry = &e;
  }
  if (!entry) return usage(self);
  // Without --form, the record's first listed form is used.
  Form form = entry->forms.front();
  bool diag = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--diag") {
      diag = true;
    } else if (args[i] == "--form" && i + 1 < args.size()) {
      auto f = parse_form(args[++i]);
      if (!f) return usage(self);
      bool offered = false;
      // The form must be one this record offers: asking for bytes from a record offering only text
      // gives usage.
      for (Form g : entry->forms) offered = offered || g == *f;
      if (!offered) return usage(self);
      form = *f;
    } else {
      return usage(self);
    }
  }
  // The whole of standard input is checked at once; the text check returns is printed as one line.
  auto out = entry->check(read_stdin(), form, diag);
  if (!out) return tool::fail(out.error());
  write_line(*out);
  return 0;
}

const Command kJsonCommands[] = {
    {"json-canon", "[--retained] [--pretty]", json_canon},
    {"json-check", "RECORD [--form text|bytes|buffered|value] [--diag]", json_check},
};

}  // namespace

std::span<const Command> json_commands() { return kJsonCommands; }

}  // namespace tool
