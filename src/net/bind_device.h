// Connections that leave through one network interface.
//
// Linux-only: the hook binds each socket to the interface by name with SO_BINDTODEVICE
// (socket(7)). A refused binding is not fatal: it is logged at WARN and the connection
// goes ahead through whatever route the system picks (still from the client's local
// address when one is set).
//
// Thread-safety: the returned hook may be called from any thread.
#pragma once

#include <string>

#include "net/http.h"

namespace kestrelix::net {

// The hook binding a socket to interface `name`; it never fails the connection.
SocketControl BindToDeviceControl(std::string name);

}  // namespace kestrelix::net
