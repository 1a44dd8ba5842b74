namespace kestrelix::cli {}  // placeholder until the module lands
