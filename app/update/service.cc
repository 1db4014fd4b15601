/*
 * Builds and drives the update service from the process environment. updates_enabled and
 * feed_address read the variables. feed_address takes an override feed only when it is https, or
 * http on a loopback host. feed_url assembles the service and can seed a test state. set_state
 * replaces the guarded state and then tells the front-end through emit_update. ready_package reads
 * the state under its lock. update_now only reports that updating is unsupported.
 */
#include "app/update/service.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/log.h"

namespace update {
namespace {

bool has_env(const char* name) { return std::getenv(name) != nullptr; }

// "host[:port]" of an http(s) address, or nothing when it has user info or no host.
std::optional<std::string_view> authority_of(std::string_view url, std::string_view scheme) {
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  return authority;
}

bool is_loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  // The host ends at the first colon, and any port must be one or more digits: "localhost:8080"
  // passes, while "localhost:" and "localhost:x" fail.
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  // The host must match exactly, so "localhost.example.com" is not loopback.
  return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

bool updates_enabled() {
  if (has_env("VOKRA_NO_UPDATE")) return false;
  // A test instance checks for updates only when it is given a feed. The value itself is not read.
  if (has_env("VOKRA_DATA")) return has_env("VOKRA_UPDATE_FEED");
  return true;
}


std::string feed_address() {
  if (const char* v = std::getenv("VOKRA_UPDATE_FEED")) {
    const std::string_view url = v;
    // Any https address with a non-empty authority and no user info is taken, whatever its host.
    if (authority_of(url, "https://")) return std::string(url);
    if (auto a = authority_of(url, "http://"); a && is_loopback_authority(*a)) {
      return std::string(url);
    }
  }
  return VOKRA_UPDATE_FEED_URL;
}

std::shared_ptr<UpdateService> feed_url(std::filesystem::path data_dir, std::string version,
                                        std::optional<std::string> install_kind,
                                        std::shared_ptr<shell::AppHandleSlot> app) {
  auto s = std::make_shared<UpdateService>();
  s->feed = feed_address();
  s->data_dir = std::move(data_dir);
  s->version = std::move(version);
  s->install_kind = std::move(install_kind);
  s->app = std::move(app);
  // Lets the tests reach the later states before anything downloads.
  if (has_env("VOKRA_DATA")) {
    if (const char* text = std::getenv("VOKRA_TEST_UPDATE_STATE")) {
      if (auto st = parse_update_state(text)) {
        // The seeded state is stored without emit_update; nothing is told of it.
        s->state.with([&](UpdateState& cur) { cur = std::move(*st); });
      } else {
        base::log::get("vokra_app_update")->warn("estado de prueba: {}", st.error().display());
      }
    }
  }
  return s;
}

std::optional<std::filesystem::path> ready_package(UpdateService& service) {
  // The path is copied out inside the lock, so the caller holds its own copy after the lock is
  // released.
  return service.state.with([](const UpdateState& st) -> std::optional<std::filesystem::path> {
    const auto* ready = std::get_if<UpdateState::Ready>(&st.value);
    if (ready == nullptr) return std::nullopt;
    return std::filesystem::path(ready->path);
  });
}

void set_state(UpdateService& service, UpdateState state) {
  service.state.with([&](UpdateState& s) { s = std::move(state); });
  // The emit happens after with() has returned, so the state lock is not held while the front-end
  // is told. A null app skips it.
  if (service.app) emit_update(*service.app);
}

void emit_update(shell::AppHandleSlot& slot) {
  slot.with([](const std::shared_ptr<shell::AppHandle>& app) {
    // Only the event name carries meaning; the payload is JSON null. An empty slot sends nothing.
    if (app) app->emit(std::string(kEventUpdate), "null");
  });
}

int update_now() {
  const std::string line = std::string(kErrUnsupported) + "\n";
  (void)::write(2, line.data(), line.size());
  return 1;
}

}  // namespace update
