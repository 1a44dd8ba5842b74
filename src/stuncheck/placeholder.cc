namespace kestrelix::stuncheck {}  // placeholder until the module lands
