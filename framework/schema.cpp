/*
 * Maps enum values to and from their display text through protobuf descriptors. It also fills
 * mv::Error messages from error codes and exceptions, and turns them back into exception pointers.
 * Text lookups fold case with the ctype facet of the global locale in force at the call. Codes and
 * messages come from the error vocabulary's functions.
 */
#include "framework/schema.hpp"

#include <locale>

#include "annotation.pb.h"
#include "framework/error.hpp"

namespace {
std::string display_text(const google::protobuf::EnumValueDescriptor* value) {
  std::string text = value->options().GetExtension(mv::lex);
  // An unset lex extension reads as empty, so the value's protobuf name is used instead.
  return text.empty() ? value->name() : text;
}
}  // namespace

const google::protobuf::EnumValueDescriptor* fw_find_enum_value(const google::protobuf::EnumDescriptor* type,
                                                                const std::string& text) {
  if (!type) return nullptr;
  const auto& ct = std::use_facet<std::ctype<char>>(std::locale());
  for (int i = 0; i < type->value_count(); ++i) {
    const auto* value = type->value(i);
    const std::string candidate = display_text(value);
    // Different lengths skip the character loop. Folding is per byte, so text whose case forms
    // differ in length never matches.
    if (candidate.size() != text.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < text.size() && same; ++k)
      same = ct.toupper(candidate[k]) == ct.toupper(text[k]);
    if (same) return value;
  }
  return nullptr;
}

std::unordered_map<std::string, int> fw_enum_text_map(const google::protobuf::EnumDescriptor* type) {
  std::unordered_map<std::string, int> map;
  if (!type) return map;
  const auto& ct = std::use_facet<std::ctype<char>>(std::locale());
  for (int i = 0; i < type->value_count(); ++i) {
    const auto* value = type->value(i);
    std::string key = display_text(value);
    // Lower-casing the keys lets callers match without regard to case if they lower their key the
    // same way.
    for (auto& c : key) c = ct.tolower(c);
    // operator[] overwrites, so when two values share a display text, the later value's number
    // stays.
    map[key] = value->number();
  }
  return map;
}

std::string fw_error_text(const mv::Error& error) {
  if (error.has_what()) return error.what();
  return fw_error_code_text(error.code());
}

void fw_error_from_error_code(mv::Error& out, const boost::system::error_code& ec) {
  out.set_code(fw_to_error_code(ec));
  out.set_what(ec.message());
}

void fw_error_from_exception(mv::Error& out, const std::exception& e) {
  out.set_code(fw_exception_error_code(e));
  out.set_what(fw_exception_text(e));
}

void fw_error_from_exception_ptr(mv::Error& out, const std::exception_ptr& p) {
  out.set_code(fw_exception_ptr_error_code(p));
  out.set_what(fw_exception_ptr_text(p));
}

std::exception_ptr fw_make_exception_ptr(const mv::Error& error) {
  // An unset code and EC_OK both mean success, which is why an empty pointer is returned.
  if (!error.has_code() || error.code() == mv::EC_OK) return {};
  return std::make_exception_ptr(fw_proto_exception_t(error));
}

fw_proto_exception_t::fw_proto_exception_t(const mv::Error& error)
    : std::runtime_error(fw_error_text(error)), code(error.code()) {}
