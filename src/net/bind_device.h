// Connections that leave through one network interface.
//
// Linux-only: the hook binds each socket to the interface by name with SO_BINDTODEVICE
// (socket(7)).
//
// Thread-safety: the returned hooks may be called from any thread.
#pragma once

#include <string>

#include "net/http.h"

namespace kestrelix::net {

// The hook binding a socket to interface `name`; it never fails the connection: a refused
// binding is logged at WARN and the connection goes ahead through whatever route the
// system picks (still from the client's local address when one is set).
[[nodiscard]] SocketControl BindToDeviceControl(std::string name);

// The hook binding a socket to interface `name`; a refused binding fails that connection
// attempt, so nothing leaves by another interface.
[[nodiscard]] SocketControl BindToDeviceOrFail(std::string name);

}  // namespace kestrelix::net
