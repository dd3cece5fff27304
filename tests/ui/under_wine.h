// Whether the test program runs under wine, whose fonts and text rendering are not those of a
// Windows desktop (nor of Linux): checks of how text looks skip there and say why.
#pragma once

namespace vantro::testing {

bool UnderWine();

}  // namespace vantro::testing
