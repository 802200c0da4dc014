// Indexes come from update servers: any bytes must end in parsed entries, the
// reader's own exception, or the two library errors it lets pass (a number out
// of range, an odd digest).
#include <boost/algorithm/hex.hpp>
#include <boost/lexical_cast.hpp>
#include <cstdint>

#include "files/lst.hpp"
#include "framework/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mr::file::lst_t lst;
  try {
    lst.parse(reinterpret_cast<const char*>(data), size);
  } catch (const fw_proto_exception_t& e) {
    if (e.code != mv::EC_BAD_LST_FILE) __builtin_trap();
  } catch (const boost::bad_lexical_cast&) {
  } catch (const boost::algorithm::not_enough_input&) {
  }
  return 0;
}
