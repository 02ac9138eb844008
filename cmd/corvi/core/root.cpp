// placeholder until the root command lands
