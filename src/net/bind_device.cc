#include "net/bind_device.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/log.h"
#include "base/strings.h"

namespace kestrelix::net {
namespace {

// The system's errno after binding `fd` to device `name`; 0 on success.
int BindToDevice(int fd, const std::string& name) {
  // The option value is the name's bytes; the kernel adds the terminating NUL.
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                 static_cast<socklen_t>(name.size())) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace

SocketControl BindToDeviceControl(std::string name) {
  return [name = std::move(name)](int fd) -> base::Error {
    if (const int err = BindToDevice(fd, name); err != 0) {
      base::log::Warn("绑定网卡失败，将使用默认出口",
                      {{"interface", name}, {"error", base::ErrnoText(err)}});
    }
    return {};
  };
}

SocketControl BindToDeviceOrFail(std::string name) {
  return [name = std::move(name)](int fd) -> base::Error {
    if (const int err = BindToDevice(fd, name); err != 0) {
      return base::Error::New("bind to device " + name + ": " + base::ErrnoText(err));
    }
    return {};
  };
}

}  // namespace kestrelix::net
