// Which names a request's Host may give, and which pages may call: the
// guard against DNS rebinding (another site's page whose name its owner
// points at this machine reaches us with that name as Host) and against
// another site's page in a visitor's browser (Origin).
#pragma once

#include <string>
#include <string_view>
#include <vector>

class HostCheck {
 public:
  // Allows any address (a rebinding page reaches us by a name, never by
  // an address), `localhost`, this machine's own name, and `names` (given
  // by the user: --allow-host), in any case.
  explicit HostCheck(std::vector<std::string> names);

  // Whether `host`, a Host header (a name or an address, IPv6 in brackets,
  // with or without a port), names this server.
  bool allows(std::string_view host) const;

  // Whether `origin`, an Origin header, is a page of this server: http://
  // or https:// (behind a proxy) and the same host and port as `host`, the
  // request's Host, which allows() must allow.
  bool sameSite(std::string_view origin, std::string_view host) const;

 private:
  std::vector<std::string> names_;  // lower case, IPv6 without brackets
};
