// What the HTTP transport tells about the machine: the operating-system
// identification of the User-Agent (built once per process) and the system's
// CA certificate store. Both run on the event-loop thread.
#pragma once

#include <string>

namespace mr::network {

// "<letter>.<distribution>.<machine>.<release>", built on the first call; throws
// system_error "uname" (and stores nothing) when uname fails.
std::string os_string();

// The same string for a given distribution number and uname fields.
std::string make_os_string(int distrib, const std::string& machine, const std::string& release);

// The CA certificate file or directory of the running distribution; may start
// "openssl version -d". Falls back to "/etc/ssl/certs".
std::string find_ca_path();

// The same choice for a given distribution number.
std::string find_ca_path_for(int distrib);

}  // namespace mr::network
