// The messaging group: sending, changing and reading messages of a space folder, search, the
// channel list and marks, channel names, direct conversation ids, media types, peer checks and key sharing.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

#include "app/views/views.h"
#include "core/channel/names.h"
#include "core/client/client.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/edit.h"
#include "core/client/messaging/key_sharing.h"
#include "core/client/messaging/reading.h"
#include "core/client/messaging/search.h"
#include "core/client/messaging/send.h"
#include "core/client/names.h"
#include "core/store/rows.h"
#include "tools/vokra-core-tool/space_helpers.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// Implements command-line subcommands that either open a space folder and drive one client
// messaging call, or run a name or id helper on stdin or the arguments, and print the result as
// lines. Each run_ function first checks its arguments, either by count or through parse, which
// splits "--name VALUE" pairs into an Options, and returns usage(self) on a mismatch. It then
// opens the space with open_space, makes one client call and prints the result, or hands the error
// to tool::fail. finish turns a void result into an exit code. kMessagingCommands pairs each
// command name and usage text with its function, and messaging_commands exposes that table.
base::Result<base::Bytes> read_file(std::string_view path) {
  std::ifstream in(std::string(path), std::ios::binary);
  // The file is read whole as raw bytes. A path that cannot be opened yields an io-kind error
  // naming the path, and run_send turns that error into the command's failure.
  if (!in) return base::fail(base::Error("leer " + std::string(path), base::ErrorKind::io));
  return base::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Takes "--name VALUE" pairs out of `args`; what is left are the positional arguments.
struct Options {
  // Tokens not matched as option names stay here in order, including unknown "--foo" tokens, so
  // callers reject those through their positional count check.
  std::vector<std::string_view> positional;
  // Pairs are kept in command-line order and repeats are not merged, which lets --file and
  // --mention be given many times.
  std::vector<std::pair<std::string_view, std::string_view>> named;
  // This is set when a listed option is the last token and has no value after it.
  bool bad = false;
  // Returns every value given for `name`, in order, or an empty vector when the option never
  // appeared.
  std::vector<std::string_view> all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : named) {
      if (n == name) out.push_back(v);
    }
    return out;
  }
  // The last occurrence wins, so "--thread a --thread b" yields "b".
  std::optional<std::string> last(std::string_view name) const {
    auto v = all(name);
    if (v.empty()) return std::nullopt;
    return std::string(v.back());
  }
};

// A token found in `names` always consumes the next token as its value, even when that token looks
// like an option. For example {"d","--thread","--reply","x"} gives the pair ("--thread","--reply")
// and the positionals {"d","x"}.
Options parse(Args args, std::initializer_list<std::string_view> names) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (std::find(names.begin(), names.end(), args[i]) != names.end()) {
      // A dangling option stops the scan at once. Callers check bad before they use anything else.
      if (i + 1 >= args.size()) {
        o.bad = true;
        break;
      }
      o.named.emplace_back(args[i], args[i + 1]);
      // Skips the value token that was just consumed.
      ++i;
    } else {
      o.positional.push_back(args[i]);
    }
  }
  return o;
}

// Uses the last path component as the attachment name. A path whose filename part is empty, such
// as "dir/", falls back to "file".
std::string file_name_of(std::string_view path) {
  auto name = std::filesystem::path(path).filename().string();
  return name.empty() ? "file" : name;
}

// Prints one tab-separated line per message: id, ord or "-" when it has none, status and text.
void print_views(const std::vector<store::MessageView>& list) {
  for (const auto& m : list) {
    write_line(m.id + "\t" + (m.ord ? std::to_string(*m.ord) : std::string("-")) + "\t" + m.status +
               "\t" + m.text);
  }
}

// The message text comes from stdin. Every --file is read before send_message is called, so one
// unreadable file aborts the command before anything is sent. On success the new message id is
// printed.
int run_send(const Command& self, Args args) {
  auto o = parse(args, {"--file", "--thread", "--reply", "--mention"});
  // Exactly two positionals are needed: DIR and CHANNEL.
  if (o.bad || o.positional.size() != 2) return usage(self);
  auto c = open_space(o.positional[0]);
  if (!c) return tool::fail(c.error());
  client::SendRequest req;
  req.channel = std::string(o.positional[1]);
  req.text = read_stdin();
  req.thread = o.last("--thread");
  req.reply_to = o.last("--reply");
  for (auto m : o.all("--mention")) req.mentions.emplace_back(m);
  for (auto path : o.all("--file")) {
    auto bytes = read_file(path);
    if (!bytes) return tool::fail(bytes.error());
    req.files.push_back({file_name_of(path), std::move(*bytes)});
  }
  auto id = client::send_message(**c, req);
  if (!id) return tool::fail(id.error());
  write_line(*id);
  return 0;
}

// Maps success to exit code 0 and passes any error to tool::fail.
int finish(const base::Result<void>& r) { return r ? 0 : tool::fail(r.error()); }

// The replacement text for message args[1] is read from stdin.
int run_edit(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  return finish(client::edit_message(**c, args[1], read_stdin()));
}

int run_delete(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  return finish(client::delete_message(**c, args[1]));
}

int run_react(const Command& self, Args args) {
  if (args.size() != 3) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  return finish(client::react(**c, args[1], args[2]));
}

int run_mark_read(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  return finish(client::mark_read(**c, args[1]));
}

int run_share_keys(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  return finish(client::share_channel_keys(**c));
}

int run_messages(const Command& self, Args args) {
  std::vector<std::string_view> rest(args.begin(), args.end());
  // --json takes no value, so every occurrence of it is removed before parse, which only knows
  // options that take a value.
  const bool as_json = std::erase(rest, std::string_view("--json")) > 0;
  auto o = parse(rest, {"--before", "--limit"});
  if (o.bad || o.positional.size() != 2) return usage(self);
  auto c = open_space(o.positional[0]);
  if (!c) return tool::fail(c.error());
  std::optional<std::int64_t> before;
  // --before is read as a signed 64-bit ord. When it is absent, no lower bound is passed.
  if (auto b = o.last("--before")) before = std::stoll(*b);
  // The limit defaults to 150 messages when --limit is not given.
  std::uint32_t limit = 150;
  if (auto l = o.last("--limit")) limit = static_cast<std::uint32_t>(std::stoul(*l));
  auto list = client::messages(**c, o.positional[1], before, limit);
  if (!list) return tool::fail(list.error());
  // JSON output goes through the shared views writer as one line. Otherwise the output is the tab
  // format of print_views.
  if (as_json) {
    std::string out;
    views::write_messages(out, *list);
    write_line(out);
  } else {
    print_views(*list);
  }
  return 0;
}

int run_thread(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  auto list = client::thread(**c, args[1]);
  if (!list) return tool::fail(list.error());
  print_views(*list);
  return 0;
}

int run_activity(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  // Activity is always fetched with a fixed count of 80.
  auto list = client::activity(**c, 80);
  if (!list) return tool::fail(list.error());
  print_views(*list);
  return 0;
}

int run_search(const Command& self, Args args) {
  auto o = parse(args, {"--channel"});
  if (o.bad || o.positional.size() != 2) return usage(self);
  auto c = open_space(o.positional[0]);
  if (!c) return tool::fail(c.error());
  // --channel is optional and narrows the search. The result count is capped by
  // client::kSearchLimit.
  auto list = client::search(**c, o.positional[1], o.last("--channel"), client::kSearchLimit);
  if (!list) return tool::fail(list.error());
  // A hit without a snippet prints its id followed by an empty field.
  for (const auto& m : *list) write_line(m.id + "\t" + m.snippet.value_or(""));
  return 0;
}

int run_fts_query(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  // Prints a line only when fts_query yields a query. Otherwise nothing is printed and the exit
  // code is still 0.
  if (auto q = client::fts_query(read_stdin())) write_line(*q);
  return 0;
}

int run_summaries(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  auto list = client::channel_summaries(**c);
  if (!list) return tool::fail(list.error());
  for (const auto& s : *list) {
    // Fields are name, unread count, mention count, and locked as "true" or "false".
    write_line(s.name + "\t" + std::to_string(s.unread) + "\t" + std::to_string(s.mentions) + "\t" +
               (s.locked ? "true" : "false"));
  }
  return 0;
}

int run_safe_name(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  write_line(client::safe_file_name(read_stdin()));
  return 0;
}

int run_normalize_name(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  std::string out;
  client::normalize_name(read_stdin(), out);
  write_line(out);
  return 0;
}

int run_channel_name(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  // An invalid name fails with the validator's error. Otherwise the validated form is printed.
  auto name = channel::validate_name(read_stdin());
  if (!name) return tool::fail(name.error());
  write_line(*name);
  return 0;
}

int run_dm_id(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  // The id is derived from the two arguments in the order they are given.
  write_line(channel::dm_id(args[0], args[1]));
  return 0;
}

int run_mime(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  write_line(client::mime_for_name(args[0]));
  return 0;
}

int run_peer_check(const Command& self, Args args) {
  if (args.size() != 3) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  // The args are DIR, CHANNEL and KEY. Only the id of the checked peer is printed.
  auto p = client::check_channel_peer(**c, args[1], args[2]);
  if (!p) return tool::fail(p.error());
  write_line(p->id);
  return 0;
}

// The usage strings here are what usage(self) reports for each command.
constexpr Command kMessagingCommands[] = {
    {"send", "DIR CHANNEL [--file PATH]... [--thread ID] [--reply ID] [--mention P]...", run_send},
    {"edit", "DIR ID", run_edit},
    {"delete", "DIR ID", run_delete},
    {"react", "DIR ID EMOJI", run_react},
    {"mark-read", "DIR CHANNEL", run_mark_read},
    {"share-keys", "DIR", run_share_keys},
    {"messages", "DIR CHANNEL [--before ORD] [--limit N] [--json]", run_messages},
    {"thread", "DIR ID", run_thread},
    {"activity", "DIR", run_activity},
    {"search", "DIR QUERY [--channel C]", run_search},
    {"fts-query", "", run_fts_query},
    {"summaries", "DIR", run_summaries},
    {"safe-name", "", run_safe_name},
    {"normalize-name", "", run_normalize_name},
    {"channel-name", "", run_channel_name},
    {"dm-id", "A B", run_dm_id},
    {"mime", "NAME", run_mime},
    {"peer-check", "DIR CHANNEL KEY", run_peer_check},
};

}  // namespace

// Returns a view over the static table, which stays valid for the whole program run.
std::span<const Command> messaging_commands() { return kMessagingCommands; }

}  // namespace tool
