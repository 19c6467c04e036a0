#include "host_check.h"

#include <algorithm>
#include <cctype>

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host of a Host header: without its port, an IPv6 address without its
// brackets; empty when it is not that.
std::string hostOf(std::string_view header) {
  if (!header.empty() && header.front() == '[') {
    const std::size_t close = header.find(']');
    if (close == std::string_view::npos)
      return {};
    const std::string_view rest = header.substr(close + 1);
    if (!rest.empty() && rest.front() != ':')
      return {};
    return lowerCase(header.substr(1, close - 1));
  }
  return lowerCase(header.substr(0, header.find(':')));
}

}  // namespace

HostCheck::HostCheck(const net::ip::tcp::endpoint& listen, std::vector<std::string> names) {
  names_.push_back("localhost");
  if (!listen.address().is_unspecified())
    names_.push_back(lowerCase(listen.address().to_string()));
  for (const std::string& name : names)
    names_.push_back(hostOf(
        name.find(':') != std::string::npos && name.front() != '[' ? "[" + name + "]" : name));
}

bool HostCheck::allows(std::string_view host) const {
  const std::string name = hostOf(host);
  return !name.empty() && std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool HostCheck::sameSite(std::string_view origin, std::string_view host) const {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (origin.substr(0, scheme.size()) == scheme)
      return lowerCase(origin.substr(scheme.size())) == lowerCase(host) && allows(host);
  }
  return false;
}
