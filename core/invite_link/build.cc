/*
 * Assembles and checks invite links: build fills a version-1 InviteLink from its parts and leaves
 * validate as the final gate, and multi_link checks a list of links before wrapping them as a
 * version-2 MultiLink.
 */
#include "core/invite_link/build.h"

#include <algorithm>
#include <set>

namespace invite_link {
namespace {

std::string ascii_lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

}  // namespace

base::Result<InviteLink> build(std::string name, std::string anchor_key,
                               std::vector<std::string> addrs, std::string code,
                               std::int64_t expiry) {
  // std::unique drops only adjacent repeats, so {x, x, y, x} becomes {x, y, x}; the 12 kept are
  // the first 12 of that result.
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  if (addrs.size() > kMaxAddrs) addrs.resize(kMaxAddrs);
  InviteLink link;
  link.v = 1;
  link.n = std::move(name);
  link.k = std::move(anchor_key);
  link.a = std::move(addrs);
  link.c = std::move(code);
  link.e = expiry;
  // A validate error comes back wrapped, with kErrLink as the outer message.
  if (auto ok = link.validate(); !ok) {
    return base::fail(base::Error::wrap(std::string(kErrLink), std::move(ok).error()));
  }
  return link;
}

base::Result<MultiLink> multi_link(std::vector<InviteLink> links) {
  if (links.empty() || links.size() > kMaxBundled) {
    return base::fail(base::Error(std::string(kErrBundleSize)));
  }
  std::set<std::string> anchors;
  for (const auto& link : links) {
    if (auto ok = link.validate(); !ok) return base::fail(std::move(ok).error());
    // Every bundled link must carry p, which build never sets.
    if (!link.p) return base::fail(base::Error(std::string(kErrNoPerson)));
    // Anchors are compared after ASCII lowering, so keys differing only in hex letter case count
    // as repeats.
    if (!anchors.insert(ascii_lower(link.k)).second) {
      return base::fail(base::Error(std::string(kErrRepeatedAnchor)));
    }
  }
  MultiLink out;
  out.v = 2;
  out.m = std::move(links);
  return out;
}

}  // namespace invite_link
