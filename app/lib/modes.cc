/*
 * Runs the one-shot modes. Each reads its arguments, does its work (for asynchronous work, on a
 * runtime of its own), writes one result to standard output or standard error, and returns the
 * exit status. mode_of chooses the mode, and probe_mode and create_company_mode rely on it having
 * found their flag. Writes go straight to file descriptors 1 and 2.
 */
#include "app/lib/modes.h"

#include <unistd.h>

#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/create/company.h"
#include "app/lib/platform.h"
#include "app/update/service.h"
#include "app/views/views.h"
#include "core/model/unicode.h"
#include "core/reach/probe.h"
#include "core/spaces/registry.h"

namespace lib {
namespace {

namespace asio = boost::asio;

constexpr int kRuntimeThreads = 2;

// Loops over partial writes and gives up silently on an error or a zero-byte write.
void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}
void out_line(std::string line) { write_fd(1, line + "\n"); }
void err_line(std::string line) { write_fd(2, line + "\n"); }

std::optional<std::size_t> index_of(const std::vector<std::string>& args, std::string_view a) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == a) return i;
  }
  return std::nullopt;
}

// Runs `task` to its end on a runtime of its own with two threads. A runtime that cannot be
// started stops the process's mode: the error goes to standard error and the status is 101.
template <class T>
std::optional<base::Result<T>> run_on_own_runtime(asio::awaitable<base::Result<T>> task) {
  // The hint matches the two threads that run the context below.
  asio::io_context io(kRuntimeThreads);
  std::optional<base::Result<T>> out;
  // An exception from the task becomes an error reading "fallo interno", followed by the
  // exception's message when it is a std::exception.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, base::Result<T> r) {
    if (e) {
      std::string what = "fallo interno";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        what += std::string(": ") + x.what();
      } catch (...) {
      }
      out.emplace(base::fail(base::Error(std::move(what))));
    } else {
      out.emplace(std::move(r));
    }
    // Stopping the context makes both run() calls return, even while other work is still queued.
    io.stop();
  });
  // Only an exception thrown out of run() itself, or from starting the thread, ends up here; the
  // caller then returns 101.
  try {
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
  } catch (const std::exception& e) {
    err_line(std::string("runtime asíncrono: ") + e.what());
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string app_label() { return std::string(kAppName) + " " + std::string(kVersion); }

std::string display_path(const std::filesystem::path& p) {
  // Decoding and re-encoding replaces invalid UTF-8 in the native path.
  return text::encode_utf8(text::decode_utf8(p.native()));
}

std::optional<Mode> mode_of(const std::vector<std::string>& args) {
  // Checked in this order, so "--probe --check" is probe and "--create-company" wins over all the
  // others.
  if (index_of(args, "--create-company")) return Mode::create_company;
  if (index_of(args, "--update-now")) return Mode::update_now;
  if (index_of(args, "--probe")) return Mode::probe;
  if (index_of(args, "--check")) return Mode::check;
  return std::nullopt;
}

int version_mode() {
  out_line(app_label());
  return 0;
}

int check_mode(const std::filesystem::path& data_dir, bool clean) {
  auto reg = spaces::load(data_dir, device_name(), std::string(kOsLabel), app_label(),
                          {.clean = clean});
  if (!reg) {
    err_line(app_label() + ": ERROR " + reg.error().display());
    return 1;
  }
  // Zero spaces prints "unido: false · empresas: 0".
  const std::size_t n = spaces::count(**reg);
  out_line(app_label() + ": OK · datos " + display_path(data_dir) +
           " · unido: " + (n > 0 ? "true" : "false") + " · empresas: " + std::to_string(n));
  return 0;
}

int probe_mode(const std::vector<std::string>& args) {
  // Dereferenced without a check: this is called only after mode_of found "--probe".
  const std::size_t at = *index_of(args, "--probe");
  const std::string host = at + 1 < args.size() ? args[at + 1] : create::default_anchor_addr();
  auto r = run_on_own_runtime(reach::probe(host));
  if (!r) return 101;
  json::Value line = json::Value::object();
  if (*r) {
    // Any probe that gets an answer but not the need-pair one still prints its details, with
    // status 1.
    const bool ok = (*r)->answer == reach::kAnswerNeedPair;
    line.set("ok", ok);
    line.set("probe", views::anchor_probe_value(**r));
    out_line(line.to_string());
    return ok ? 0 : 1;
  }
  line.set("addr", host);
  line.set("error", r->error().display());
  line.set("ok", false);
  out_line(line.to_string());
  return 1;
}

int create_company_mode(const std::vector<std::string>& args) {
  const std::size_t at = *index_of(args, "--create-company");
  // Missing arguments become "" for the name and "Admin" for the administrator, as in
  // "--create-company Acme", which gives admin "Admin".
  std::string name = at + 1 < args.size() ? args[at + 1] : "";
  std::string admin = at + 2 < args.size() ? args[at + 2] : "Admin";
  const std::filesystem::path data = data_dir();
  // The update feed's address is derived from the data folder and the running version.
  auto service = update::feed_url(data, std::string(kVersion), std::nullopt, nullptr);
  auto r = run_on_own_runtime(
      create::create_company_cli(std::move(service), data, std::move(name), std::move(admin)));
  if (!r) return 101;
  if (!*r) {
    err_line(r->error().display());
    return kExitCreateFailed;
  }
  out_line((*r)->to_string());
  return 0;
}

int update_now_mode() { return update::update_now(); }

}  // namespace lib
