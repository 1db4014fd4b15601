// The links group: the application's address parser, link check and navigation filter on
// standard input.
#include "app/links/links.h"
#include "base/json/value.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// link-check: the serialization of an openable link, or exit 1 with "url".
int run_link_check(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  auto url = links::parse_openable(read_stdin());
  if (!url) return tool::fail(base::Error(std::string(links::kNotALink)));
  write_line(url->href());
  return 0;
}

// nav-allowed: "allow" when the main window's page may load the address itself, else "refuse".
int run_nav_allowed(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  auto url = links::Url::parse(read_stdin());
  write_line(url && links::is_allowed_navigation(*url) ? "allow" : "refuse");
  return 0;
}

json::OrderedValue members_of(const links::Url& url) {
  auto members = json::OrderedValue::object();
  members.set("href", url.href());
  members.set("origin", url.origin());
  members.set("protocol", url.protocol());
  members.set("username", url.username());
  members.set("password", url.password());
  members.set("host", url.host());
  members.set("hostname", url.hostname());
  members.set("port", url.port());
  members.set("pathname", url.pathname());
  members.set("search", url.search());
  members.set("hash", url.hash());
  return members;
}

// url-parse: the members of the parsed address, named as a browser's URL object names them.
// With --each, standard input is a JSON array of texts and the answer an array of the members
// or null, so a long list costs one start.
int run_url_parse(const Command& self, Args args) {
  if (args.size() > 1 || (args.size() == 1 && args[0] != "--each")) return usage(self);
  const std::string input = read_stdin();
  if (args.empty()) {
    auto url = links::Url::parse(input);
    if (!url) return tool::fail(base::Error("no es una dirección"));
    write_line(members_of(*url).to_string());
    return 0;
  }
  auto texts = json::Value::from_str(input);
  if (!texts) return tool::fail(texts.error());
  if (!texts->is_array()) return tool::fail(base::Error("se esperaba una lista de textos"));
  auto answers = json::OrderedValue::array();
  for (const auto& text : texts->as_array()) {
    if (!text.is_string()) return tool::fail(base::Error("se esperaba una lista de textos"));
    auto url = links::Url::parse(text.as_string());
    answers.push_back(url ? members_of(*url) : json::OrderedValue());
  }
  write_line(answers.to_string());
  return 0;
}

constexpr Command kLinksCommands[] = {
    {"link-check", "", run_link_check},
    {"nav-allowed", "", run_nav_allowed},
    {"url-parse", "[--each]", run_url_parse},
};

}  // namespace

std::span<const Command> links_commands() { return kLinksCommands; }

}  // namespace tool
