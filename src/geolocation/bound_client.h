// HTTP clients whose connections leave through one network interface.
//
// Linux-only: the socket hook binds each socket to the interface by name with
// SO_BINDTODEVICE (socket(7)). A refused binding is not fatal: it is logged at WARN and the
// connection goes ahead through whatever route the system picks, still from the local
// address when one is set. Name resolution is not bound to the interface.
//
// Thread-safety: the returned client and hook may be used from any thread.
#pragma once

#include <string>

#include "geolocation/http_client.h"

namespace kestrelix::geolocation {

// The hook binding a socket to interface `name`; it never fails the connection.
SocketControl BindToDeviceControl(std::string name);

// A copy of `base` (its transport settings and time limit) with a dialer of its own:
// local address `localIP` with a system-chosen port when that parses as an IP address,
// otherwise none; the BindToDeviceControl hook when `name` is non-empty.
HTTPClient InterfaceBoundClient(const HTTPClient& base, const std::string& name,
                                const std::string& localIP);

}  // namespace kestrelix::geolocation
