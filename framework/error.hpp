// The program-wide result vocabulary: the "mv.Error" category over mv::ErrorCode,
// the two exception types that carry a code, and the reduction of any error or
// exception to one code and one text. Stateless apart from per-thread text storage.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/system/error_code.hpp>

#include "error.pb.h"

namespace google::protobuf {
class EnumValueDescriptor;
}

namespace boost::system {
template <>
struct is_error_code_enum<mv::ErrorCode> : std::true_type {};
}  // namespace boost::system

namespace mv {

// The category of mv::ErrorCode values; one constant-initialised instance.
class fw_proto_error_impl_t : public boost::system::error_category {
public:
  constexpr fw_proto_error_impl_t() noexcept = default;
  // "mv.Error".
  const char* name() const noexcept override;
  // The value's lex text, else its enumerator name, else "mv.Error <ev>".
  std::string message(int ev) const override;
};

// The single category instance; valid during static initialisation and at exit.
const boost::system::error_category& fw_proto_error_category() noexcept;
boost::system::error_code make_error_code(ErrorCode code) noexcept;
boost::system::error_condition make_error_condition(ErrorCode code) noexcept;

}  // namespace mv

class fw_proto_exception_t : public std::runtime_error {
public:
  fw_proto_exception_t(mv::ErrorCode code, const std::string& what);
  // Text from fw_error_text, code from the message's code field.
  explicit fw_proto_exception_t(const mv::Error& error);
  ~fw_proto_exception_t() override;

  mv::ErrorCode code;
};

class fw_exception_t : public std::runtime_error {
public:
  fw_exception_t(boost::system::error_code code, const std::string& what);
  ~fw_exception_t() override;

  boost::system::error_code code;
};

// Any error code to one value: mv.Error codes pass, errno values by a fixed table,
// everything else EC_UNEXPECTED_ERROR.
mv::ErrorCode fw_to_error_code(const boost::system::error_code& ec);

// The error code an exception object carries (by dynamic type).
boost::system::error_code fw_system_error_code(const std::exception& e);
mv::ErrorCode fw_exception_error_code(const std::exception& e);

// The same for a stored exception; an empty pointer is success.
boost::system::error_code fw_system_error_code_ptr(const std::exception_ptr& p);
mv::ErrorCode fw_exception_ptr_error_code(const std::exception_ptr& p);

// what() without a leading Boost qualifier. Valid while e lives, or after an
// "opendir:" rewrite until the next rewrite on the same thread. Never throws.
const char* fw_exception_text(const std::exception& e) noexcept;
std::string fw_exception_ptr_text(const std::exception_ptr& p);

// The display text of a code; an unknown number gives the bare number.
std::string fw_error_code_text(mv::ErrorCode code);

// An enum value's lex option when set (even empty), else its name.
std::string fw_enum_value_text(const google::protobuf::EnumValueDescriptor* value);

// A pointer to a new system_error for a failing code, else an empty pointer.
std::exception_ptr fw_make_system_error_ptr(const boost::system::error_code& ec);
std::exception_ptr fw_make_system_error_ptr(const boost::system::error_code& ec,
                                            const std::string& prefix);
