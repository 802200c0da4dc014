/*
 * Implements the "mv.Error" error category and reduces exceptions to codes and texts.
 * fw_system_error_code and its pointer form find the code carried by an exception from its dynamic
 * type. fw_to_error_code then turns that code into an mv::ErrorCode: mv.Error values pass through,
 * and system conditions are mapped by a table. fw_exception_text strips a leading Boost qualifier
 * from what(). A directory_iterator "construct:" message is rewritten to "opendir:", and the new
 * text is held in storage kept per thread. The display text of an enum value is its lex option
 * when set, else its name.
 */
#include "framework/error.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <typeinfo>

#include <boost/system/system_error.hpp>
#include <boost/thread/tss.hpp>
#include <boost/xpressive/xpressive_static.hpp>

#include "annotation.pb.h"

namespace mv {
namespace {
// Constant initialisation: usable before main and after exit-time destructors.
const fw_proto_error_impl_t category_instance;
}  // namespace

const char* fw_proto_error_impl_t::name() const noexcept { return "mv.Error"; }

std::string fw_proto_error_impl_t::message(int ev) const {
  const auto* type = ErrorCode_descriptor();
  // The descriptor is checked for null; a number that is not a value gives, for example, "mv.Error
  // 42".
  const auto* value = type ? type->FindValueByNumber(ev) : nullptr;
  if (value) return fw_enum_value_text(value);
  return "mv.Error " + std::to_string(ev);
}

const boost::system::error_category& fw_proto_error_category() noexcept { return category_instance; }

boost::system::error_code make_error_code(ErrorCode code) noexcept {
  // Codes are always built on the single instance that fw_to_error_code compares against.
  return boost::system::error_code(static_cast<int>(code), category_instance);
}

boost::system::error_condition make_error_condition(ErrorCode code) noexcept {
  return boost::system::error_condition(static_cast<int>(code), category_instance);
}

}  // namespace mv

fw_proto_exception_t::fw_proto_exception_t(mv::ErrorCode code_, const std::string& what)
    : std::runtime_error(what), code(code_) {}
fw_proto_exception_t::~fw_proto_exception_t() = default;

fw_exception_t::fw_exception_t(boost::system::error_code code_, const std::string& what)
    : std::runtime_error(what), code(code_) {}
fw_exception_t::~fw_exception_t() = default;

mv::ErrorCode fw_to_error_code(const boost::system::error_code& ec) {
  // The number must also be a valid enumerator; an mv.Error code outside the enum reaches the
  // table and ends as EC_UNEXPECTED_ERROR.
  if (ec.category() == mv::fw_proto_error_category() && mv::ErrorCode_IsValid(ec.value()))
    return static_cast<mv::ErrorCode>(ec.value());
  using boost::system::errc::errc_t;
  namespace errc = boost::system::errc;
  static const struct {
    errc_t condition;
    mv::ErrorCode code;
  } table[] = {
      {errc::success, mv::EC_OK},
      {errc::permission_denied, mv::EC_PERMISSION_DENIED},
      {errc::operation_not_permitted, mv::EC_PERMISSION_DENIED},
      {errc::no_such_file_or_directory, mv::EC_NO_SUCH_ENTRY},
      {errc::not_a_directory, mv::EC_NOT_A_DIRECTORY},
      {errc::read_only_file_system, mv::EC_READ_ONLY_FS},
      {errc::invalid_argument, mv::EC_INVALID_ARGUMENT},
      {errc::file_exists, mv::EC_FILE_EXISTS},
      {errc::address_in_use, mv::EC_NAME_ALREADY_IN_USE},
      {errc::cross_device_link, mv::EC_CROSS_DEVICE_LINK},
      {errc::not_enough_memory, mv::EC_NO_MEMORY},
  };
  // Matching uses error_condition equivalence, so a system EACCES matches permission_denied. The
  // first matching row wins, and both EPERM and EACCES give EC_PERMISSION_DENIED.
  for (const auto& row : table)
    if (ec == errc::make_error_condition(row.condition)) return row.code;
  return mv::EC_UNEXPECTED_ERROR;
}

boost::system::error_code fw_system_error_code(const std::exception& e) {
  // A system_error keeps its own code; bad_alloc becomes EC_NO_MEMORY, and any other type becomes
  // EC_UNEXPECTED_ERROR.
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code();
  if (const auto* pe = dynamic_cast<const fw_proto_exception_t*>(&e)) return mv::make_error_code(pe->code);
  if (const auto* fe = dynamic_cast<const fw_exception_t*>(&e)) return fe->code;
  if (dynamic_cast<const std::bad_alloc*>(&e)) return mv::make_error_code(mv::EC_NO_MEMORY);
  return mv::make_error_code(mv::EC_UNEXPECTED_ERROR);
}

mv::ErrorCode fw_exception_error_code(const std::exception& e) {
  return fw_to_error_code(fw_system_error_code(e));
}

boost::system::error_code fw_system_error_code_ptr(const std::exception_ptr& p) {
  // An empty pointer means no error occurred.
  if (!p) return mv::make_error_code(mv::EC_OK);
  try {
    std::rethrow_exception(p);
  } catch (const std::bad_alloc&) {
    return mv::make_error_code(mv::EC_NO_MEMORY);
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (const fw_exception_t& e) {
    return e.code;
  } catch (const fw_proto_exception_t& e) {
    return mv::make_error_code(e.code);
  } catch (...) {
    return mv::make_error_code(mv::EC_UNEXPECTED_ERROR);
  }
}

mv::ErrorCode fw_exception_ptr_error_code(const std::exception_ptr& p) {
  return fw_to_error_code(fw_system_error_code_ptr(p));
}

namespace {
// One rewritten text per thread; callers copy or log it before the next rewrite.
boost::thread_specific_ptr<std::string>& rewrite_storage() {
  // Each thread gets its own string, which is freed when that thread exits.
  static boost::thread_specific_ptr<std::string> storage;
  return storage;
}

const boost::xpressive::cregex& qualifier_pattern() {
  using namespace boost::xpressive;
  // Submatch s1 spans "boost::" and any further identifiers that end in "::", anchored at the
  // start. Example: "boost::filesystem::status: x" leaves "status: x".
  static const cregex pattern = bos >> (s1 = as_xpr("boost::") >> *(+_w >> "::"));
  return pattern;
}
}  // namespace

const char* fw_exception_text(const std::exception& e) noexcept {
  const char* t = e.what();
  try {
    boost::xpressive::cmatch m;
    if (boost::xpressive::regex_search(t, m, qualifier_pattern())) {
      const char* rest = m[1].second;
      static const char dir_qualifier[] = "boost::filesystem::directory_iterator::";
      static const char construct[] = "construct:";
      // The rewrite happens only when the qualifier is exactly the directory_iterator one and the
      // rest begins with "construct:". Example: "boost::filesystem::directory_iterator::construct:
      // No such file" becomes "opendir: No such file".
      if (m[1].length() == static_cast<std::ptrdiff_t>(sizeof(dir_qualifier) - 1) &&
          std::char_traits<char>::compare(m[1].first, dir_qualifier, sizeof(dir_qualifier) - 1) == 0 &&
          // strncmp stops at the end of a text shorter than "construct:".
          std::strncmp(rest, construct, sizeof(construct) - 1) == 0) {
        auto& storage = rewrite_storage();
        // reset frees this thread's previous rewritten text, so a pointer returned earlier stops
        // being valid.
        storage.reset(new std::string("opendir:"));
        storage->append(rest + sizeof(construct) - 1);
        return storage->c_str();
      }
      // Otherwise the result points into e.what() itself.
      return rest;
    }
  } catch (...) {
    // Fall back to the untouched text below.
  }
  // This applies only to an exact std::bad_alloc whose what() had no qualifier; derived types keep
  // their own text.
  if (typeid(e) == typeid(std::bad_alloc)) return "Not enough memory";
  return t;
}

std::string fw_exception_ptr_text(const std::exception_ptr& p) {
  // An empty pointer gives the text of EC_OK.
  if (!p) return fw_error_code_text(mv::EC_OK);
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return fw_exception_text(e);
  } catch (mv::ErrorCode code) {
    return "ErrorCode: " + fw_error_code_text(code);
  } catch (...) {
    return "Unexpected exception";
  }
}

std::string fw_error_code_text(mv::ErrorCode code) {
  const auto* type = mv::ErrorCode_descriptor();
  const auto* value = type ? type->FindValueByNumber(static_cast<int>(code)) : nullptr;
  if (value) return fw_enum_value_text(value);
  return std::to_string(static_cast<int>(code));
}

std::string fw_enum_value_text(const google::protobuf::EnumValueDescriptor* value) {
  const auto& options = value->options();
  // HasExtension is true even for an empty lex, which then yields empty text.
  if (options.HasExtension(mv::lex)) return options.GetExtension(mv::lex);
  return value->name();
}

std::exception_ptr fw_make_system_error_ptr(const boost::system::error_code& ec) {
  // Success gives an empty pointer, so the result can be passed on directly.
  if (!ec) return {};
  return std::make_exception_ptr(boost::system::system_error(ec));
}

std::exception_ptr fw_make_system_error_ptr(const boost::system::error_code& ec, const std::string& prefix) {
  if (!ec) return {};
  // The prefix becomes part of what() in front of the code's message.
  return std::make_exception_ptr(boost::system::system_error(ec, prefix));
}
