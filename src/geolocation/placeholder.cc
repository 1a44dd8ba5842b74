namespace kestrelix::geolocation {}  // placeholder until the module lands
