#include "geolocation/bound_client.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/ip.h"
#include "base/log.h"

namespace kestrelix::geolocation {

SocketControl BindToDeviceControl(std::string name) {
  return [name = std::move(name)](int fd) -> base::Error {
    // The option value is the name's bytes; the kernel adds the terminating NUL.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                   static_cast<socklen_t>(name.size())) != 0) {
      const int err = errno;
      base::log::Warn("绑定网卡失败，将使用默认出口",
                      {{"interface", name}, {"error", std::strerror(err)}});
    }
    return {};
  };
}

HTTPClient InterfaceBoundClient(const HTTPClient& base, const std::string& name,
                                const std::string& localIP) {
  HTTPClient client = base;
  client.transport.dialer = Dialer{};
  if (!localIP.empty()) {
    if (const auto ip = base::IP::Parse(localIP)) client.transport.dialer.localAddr = ip->String();
  }
  if (!name.empty()) client.transport.dialer.control = BindToDeviceControl(name);
  return client;
}

}  // namespace kestrelix::geolocation
