/*
 * Decides whether a request's Host and Origin belong to this server. Names are reduced to one
 * form, lower case without port or brackets, both when the constructor fills the list and when
 * allows() searches it. sameSite() compares the two headers first, then relies on allows().
 */
#include "host_check.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <cctype>

#include "net.h"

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
  // Brackets come first, since the colons of an IPv6 address would otherwise pass for the start of
  // a port: [::1]:8080 gives ::1.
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

HostCheck::HostCheck(std::vector<std::string> names) {
  names_.push_back("localhost");
  boost::system::error_code error;
  const std::string machine = net::ip::host_name(error);
  if (!error && !machine.empty())
    names_.push_back(lowerCase(machine));
  // A bare ::1 is wrapped as [::1], or hostOf() would cut it at its first colon and store an empty
  // name.
  for (const std::string& name : names)
    names_.push_back(hostOf(
        name.find(':') != std::string::npos && name.front() != '[' ? "[" + name + "]" : name));
}

bool HostCheck::allows(std::string_view host) const {
  const std::string name = hostOf(host);
  if (name.empty())
    return false;
  boost::system::error_code notAnAddress;
  net::ip::make_address(name, notAnAddress);
  return !notAnAddress || std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool HostCheck::sameSite(std::string_view origin, std::string_view host) const {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (origin.substr(0, scheme.size()) == scheme)
      return lowerCase(origin.substr(scheme.size())) == lowerCase(host) && allows(host);
  }
  return false;
}
