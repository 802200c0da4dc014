// The engine settings' fixed rules: the HTTPS policy, the scheme it gives index
// and file URLs, and the network time-out as the fetchers take it. The settings
// fields themselves are public fields of mr::update_manager_t.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mr {

// Stored as a 32-bit integer; res_list_only is the default.
enum class https_policy_t : std::int32_t { always = 0, res_list_only = 1, never = 2 };

// Scheme of every index request: "http" when the policy, read unsigned, is above
// res_list_only, else "https".
inline std::string index_scheme(std::int32_t use_https) {
  return static_cast<std::uint32_t>(use_https) > 1 ? "http" : "https";
}

// Scheme of the base URL of a zone's files: "https" only under always.
inline std::string file_scheme(std::int32_t use_https) { return use_https == 0 ? "https" : "http"; }

// The fetcher's time-out for a setting in seconds; 64-bit, so 18000 s does not overflow.
inline std::chrono::steady_clock::duration network_timeout_duration(std::uint32_t seconds) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds) * 1'000'000'000);
}

}  // namespace mr
