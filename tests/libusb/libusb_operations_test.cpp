namespace vantro::testing {}
