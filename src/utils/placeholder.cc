namespace kestrelix::utils {}  // placeholder until the module lands
