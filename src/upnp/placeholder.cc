namespace kestrelix::upnp {}  // placeholder until the module lands
