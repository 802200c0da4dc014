// Test-only signing of fixtures with the demo private key (keys/demo.key), for
// signed ZSL, INI and LST files made at test time. Builds against another
// trusted key make these signatures fail, as they should. One thread at a time.
#pragma once

#include <string>

// The signature text (80 upper-case hexadecimal digits) of data under the demo key.
std::string sign_bytes(const std::string& data);
