// Creating a company: installing and starting a local anchor, signing the company up at it
// and joining the new space. Only the built-in public anchor's address exists yet; the
// creation itself says that it is not supported.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/update/service.h"
#include "base/json/value.h"
#include "base/result.h"

namespace create {

inline constexpr std::string_view kErrUnsupported = "sin soporte todavía: crear empresa";

// The maker's public anchor host and the anchor port: "anchor.vokra.invalid:47810" unless the
// build names another host.
std::string default_anchor_addr();

// The --create-company flow; fails with "sin soporte todavía: crear empresa" for now.
boost::asio::awaitable<base::Result<json::Value>> create_company_cli(
    std::shared_ptr<update::UpdateService> service, std::filesystem::path data_dir,
    std::string name, std::string admin);

}  // namespace create
