/*
 * Checks the schema helpers against the generated enum and error types. Each enum value's display
 * text comes from its lex option, or from its name when it has none, and lookup of that text
 * ignores case. It also checks the lowercased text map, the generated validity checks, and the
 * conversions between mv::Error messages, exceptions, exception pointers and system error codes.
 */
#include "framework/schema.hpp"

#include <gtest/gtest.h>

#include "distrib.pb.h"
#include "framework/error.hpp"

namespace {

TEST(Schema, DisplayTexts) {
  EXPECT_EQ(fw_enum_value_text(mv::DistribId_descriptor()->FindValueByNumber(17)), "KDE Neon");
  // LexHint values carry no lex option: the name is the text.
  EXPECT_EQ(fw_enum_value_text(mv::LexHint_descriptor()->FindValueByNumber(10)), "HINT_ABSPATH");
}

TEST(Schema, FindEnumValue) {
  const auto* type = mv::DistribId_descriptor();
  struct {
    const char* text;
    int expected;  // 0: no match
  } rows[] = {{"Ubuntu", mv::DI_UBUNTU}, {"uBUNTU", mv::DI_UBUNTU}, {"red os", mv::DI_REDOS},
              {"DI_UBUNTU", 0},          {"", 0},                   {"Ubuntu ", 0}};
  // Values that carry a lex text are matched only by that text, so "DI_UBUNTU" finds nothing, and
  // a trailing space is not trimmed.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto* v = fw_find_enum_value(type, row.text);
    EXPECT_EQ(v ? v->number() : 0, row.expected);
  }
  // Values without lex are matched by name.
  const auto* hint = fw_find_enum_value(mv::LexHint_descriptor(), "hint_time");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->number(), 12);
}

TEST(Schema, EnumTextMap) {
  auto map = fw_enum_text_map(mv::DistribId_descriptor());
  EXPECT_EQ(map.size(), 16u);
  EXPECT_EQ(map.at("red hat enterprise linux"), 19);
  EXPECT_EQ(map.at("unknown"), 100);
  EXPECT_TRUE(fw_enum_text_map(nullptr).empty());
}

TEST(Schema, IsValid) {
  for (int n : {0, 3, 21, 99}) EXPECT_FALSE(mv::DistribId_IsValid(n)) << n;
  EXPECT_TRUE(mv::DistribId_IsValid(100));
  for (int n : {14, 39, 126}) EXPECT_FALSE(mv::ErrorCode_IsValid(n)) << n;
  for (int n : {0, 5, 10, 16}) EXPECT_TRUE(mv::LexHint_IsValid(n)) << n;
  for (int n : {6, 9, 17}) EXPECT_FALSE(mv::LexHint_IsValid(n)) << n;
}

TEST(Schema, ErrorMessageConversions) {
  mv::Error error;
  error.set_code(mv::EC_BAD_CHECKSUM);
  // With no what text the code's own text is used; once what is set, it takes precedence.
  EXPECT_EQ(fw_error_text(error), "Invalid checksum");
  error.set_what("digest differs");
  EXPECT_EQ(fw_error_text(error), "digest differs");

  fw_proto_exception_t e(error);
  EXPECT_EQ(e.code, mv::EC_BAD_CHECKSUM);
  EXPECT_STREQ(e.what(), "digest differs");

  // A non-OK code survives the trip through an exception pointer; a default Error and an explicit
  // EC_OK both yield an empty pointer.
  EXPECT_EQ(fw_exception_ptr_error_code(fw_make_exception_ptr(error)), mv::EC_BAD_CHECKSUM);
  mv::Error ok;
  EXPECT_FALSE(fw_make_exception_ptr(ok));
  ok.set_code(mv::EC_OK);
  EXPECT_FALSE(fw_make_exception_ptr(ok));

  mv::Error from;
  fw_error_from_error_code(from, boost::system::error_code(EACCES, boost::system::system_category()));
  EXPECT_EQ(from.code(), mv::EC_PERMISSION_DENIED);
  EXPECT_EQ(from.what(), "Permission denied");
  // The leading "boost::" is cut from the message, and a plain runtime_error maps to
  // EC_UNEXPECTED_ERROR.
  fw_error_from_exception(from, std::runtime_error("boost::x: y"));
  EXPECT_EQ(from.code(), mv::EC_UNEXPECTED_ERROR);
  EXPECT_EQ(from.what(), "x: y");
  // A null pointer overwrites the fields left by the previous call with success.
  fw_error_from_exception_ptr(from, nullptr);
  EXPECT_EQ(from.code(), mv::EC_OK);
  EXPECT_EQ(from.what(), "Success");
}

}  // namespace
