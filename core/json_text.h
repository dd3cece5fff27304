// JSON strings as the programs write them: quoted, with their escapes, and always UTF-8 (a
// byte that starts no well-formed sequence becomes U+FFFD, since paths and arguments may hold
// any bytes).
#pragma once

#include <string>

namespace vantro {

std::string JsonString(const std::string& text);

}  // namespace vantro
