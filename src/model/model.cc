/*
 * Picks the STUN endpoints for one or both address families, preferring a list from the
 * environment over the compiled-in one. GetDefaultServers maps its word to families, and ListFor
 * copies or parses the list of each. The compiled-in vectors are const once built, so concurrent
 * calls read them without a lock.
 */
#include "model/model.h"

#include <cstdlib>
#include <string_view>

namespace kestrelix::model {
namespace {

// Heap-allocated and never destroyed: late detection tasks may still read the lists
// while the process exits.
const std::vector<std::string>* const kIPv4 = new std::vector<std::string>{
    "35.159.241.114:3478", "143.198.60.79:3478",   "23.21.92.55:3478",     "192.172.233.145:3478",
    "212.18.0.14:3478",    "85.197.87.182:3478",   "195.208.107.138:3478", "87.106.115.74:3478",
    "192.76.120.66:3478",  "147.182.188.245:3478", "49.12.125.53:3478",    "213.251.48.147:3478",
    "185.125.180.70:3478", "176.9.24.184:3478",    "89.37.98.122:3478",    "209.251.63.76:3478",
    "137.74.112.113:3478", "52.24.174.49:3478",    "34.195.177.19:3478",   "94.130.130.49:3478",
    "52.52.70.85:3478",    "217.146.224.74:3478",  "44.230.252.214:3478",  "52.26.251.34:3478",
    "159.69.191.124:3478", "77.72.169.212:3478",   "212.227.67.34:3478",   "185.18.24.50:3478",
    "217.10.68.152:3478",
};

const std::vector<std::string>* const kIPv6 = new std::vector<std::string>{
    "[2a02:247a:204:eb00::1]:3478",      "[2a01:4f8:242:56ca::2]:3478",
    "[2a01:4f8:13b:39ce::2]:3478",       "[2001:1538:1::224:74]:3478",
    "[2a01:4f8:c17:8f74::1]:3478",       "[2001:8d8:961:6400::6:2d58]:3478",
    "[2001:678:b28::118]:3478",          "[2001:4060:1:1005::10:32]:3478",
    "[2a01:4f9:4b:4c8f::2]:3478",        "[2a03:2880:f01c:8005:face:b00c:0:24d9]:3478",
    "[2a03:b0c0:0:1010::a2:a001]:3478",  "[2a02:c207:3000:7523::1]:3478",
    "[2604:a880:800:c1::22f:5001]:3478", "[2a01:4f8:1c0c:6374::1]:3478",
    "[2001:41d0:2:12b9::1]:3478",        "[2600:1f16:8c5:101::108]:3478",
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The override list of `env`, or the built-in list when the variable is unset or empty.
std::vector<std::string> ListFor(const char* env, const std::vector<std::string>& builtin) {
  const char* value = std::getenv(env);
  // The null test must come first, since the second test reads through the pointer. A value of
  // only commas or blanks gets past both and yields an empty list, not the built-in one.
  if (value == nullptr || *value == '\0') return builtin;
  std::vector<std::string> out;
  std::string_view rest(value);
  while (true) {
    const auto comma = rest.find(',');
    // Without a further comma, find gives npos and substr takes the whole remainder, so the last
    // entry needs no trailing comma.
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && IsBlank(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsBlank(item.back())) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    // Leaving here keeps npos from the next line, where npos + 1 wraps to 0: nothing would be
    // removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// Neither accessor looks at the environment, so an override does not show here.
const std::vector<std::string>& BuiltinIPv4Servers() { return *kIPv4; }
const std::vector<std::string>& BuiltinIPv6Servers() { return *kIPv6; }

std::vector<std::string> GetDefaultServers(const std::string& IPVersion) {
  if (IPVersion == "ipv4") return ListFor(kServersIPv4Env, *kIPv4);
  if (IPVersion == "ipv6") return ListFor(kServersIPv6Env, *kIPv6);
  // Each family falls back on its own, and an endpoint present in both lists is kept twice.
  auto all = ListFor(kServersIPv4Env, *kIPv4);
  auto v6 = ListFor(kServersIPv6Env, *kIPv6);
  all.insert(all.end(), v6.begin(), v6.end());
  return all;
}

}  // namespace kestrelix::model
