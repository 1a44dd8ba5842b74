#include "net/bind_device.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/log.h"
#include "net/udp_socket.h"

namespace kestrelix::net {

SocketControl BindToDeviceControl(std::string name) {
  return [name = std::move(name)](int fd) -> base::Error {
    // The option value is the name's bytes; the kernel adds the terminating NUL.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                   static_cast<socklen_t>(name.size())) != 0) {
      const int err = errno;
      base::log::Warn("绑定网卡失败，将使用默认出口",
                      {{"interface", name}, {"error", ErrnoText(err)}});
    }
    return {};
  };
}

}  // namespace kestrelix::net
