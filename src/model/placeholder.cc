namespace kestrelix::model {}  // placeholder until the module lands
