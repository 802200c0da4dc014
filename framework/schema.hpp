// Lookups over the schema enums by display text, and conversions between the
// mv::Error message and the error vocabulary. Read-only over protobuf descriptors.
#pragma once

#include <exception>
#include <string>
#include <unordered_map>

#include <boost/system/error_code.hpp>

#include "error.pb.h"

namespace google::protobuf {
class EnumDescriptor;
class EnumValueDescriptor;
}  // namespace google::protobuf

// The first value whose display text (lex, or the name when lex is empty) equals
// text without regard to case; null when none does.
const google::protobuf::EnumValueDescriptor* fw_find_enum_value(const google::protobuf::EnumDescriptor* type,
                                                                const std::string& text);

// Lower-cased display text to number; a later duplicate key wins; null gives empty.
std::unordered_map<std::string, int> fw_enum_text_map(const google::protobuf::EnumDescriptor* type);

// The what field when set, else the code's display text.
std::string fw_error_text(const mv::Error& error);
void fw_error_from_error_code(mv::Error& out, const boost::system::error_code& ec);
void fw_error_from_exception(mv::Error& out, const std::exception& e);
void fw_error_from_exception_ptr(mv::Error& out, const std::exception_ptr& p);
// A fw_proto_exception_t for a set, failing code; otherwise an empty pointer.
std::exception_ptr fw_make_exception_ptr(const mv::Error& error);
