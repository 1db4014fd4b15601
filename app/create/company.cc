/*
 * Creating a company is not implemented yet: the flow takes its service, folder, name and admin,
 * ignores all four and fails with kErrUnsupported, while the default anchor address is the build's
 * host followed by reach::kDefaultPort.
 */
#include "app/create/company.h"

#include "core/reach/probe.h"

namespace create {

std::string default_anchor_addr() {
  return std::string(VOKRA_DEFAULT_ANCHOR_HOST) + std::string(reach::kDefaultPort);
}

boost::asio::awaitable<base::Result<json::Value>> create_company_cli(
    std::shared_ptr<update::UpdateService> service, std::filesystem::path data_dir,
    std::string name, std::string admin) {
  (void)service;
  (void)data_dir;
  (void)name;
  (void)admin;
  co_return base::fail(base::Error(std::string(kErrUnsupported)));
}

}  // namespace create
