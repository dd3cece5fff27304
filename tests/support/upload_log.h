// The last log lines of an upload that verified and signed, as the window writes them.
#pragma once

#include <string>
#include <vector>

namespace vantro::testing {

inline const std::vector<std::string> kUploadTail = {"",
                                                     "hex-File selected",
                                                     "start to flash the control PIC",
                                                     "",
                                                     "check for correctnes",
                                                     "",
                                                     "OK",
                                                     "now remove the jumper (if there is one)",
                                                     "then press the \"RESET\" button"};

}  // namespace vantro::testing
