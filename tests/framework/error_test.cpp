/*
 * Tests the mv error category, which covers its name, its messages, and how its codes convert and
 * compare. It also tests how boost error codes, exception objects and exception_ptr values are
 * mapped to mv numbers. Finally it tests how exception texts are cleaned for display by removing
 * "boost::" qualifiers and renaming directory_iterator construction to "opendir".
 */
#include "framework/error.hpp"

#include <cerrno>
#include <new>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace {

// sys, gen and mverr build the same number in the system, generic or mv category, so table rows
// can show how each category is treated.
boost::system::error_code sys(int e) { return {e, boost::system::system_category()}; }
boost::system::error_code gen(int e) { return {e, boost::system::generic_category()}; }
boost::system::error_code mverr(int e) { return {e, mv::fw_proto_error_category()}; }

TEST(ErrorCategory, NameAndFailure) {
  EXPECT_STREQ(mv::fw_proto_error_category().name(), "mv.Error");
  EXPECT_FALSE(boost::system::error_code(mv::EC_OK));
  // Walks every value of the mv::ErrorCode enum through its descriptor. Each value converts to an
  // error_code in the mv category, and only 0 tests false.
  const auto* type = mv::ErrorCode_descriptor();
  ASSERT_EQ(type->value_count(), 81);
  for (int i = 0; i < type->value_count(); ++i) {
    boost::system::error_code ec = static_cast<mv::ErrorCode>(type->value(i)->number());
    EXPECT_EQ(static_cast<bool>(ec), type->value(i)->number() != 0) << type->value(i)->name();
    EXPECT_EQ(&ec.category(), &mv::fw_proto_error_category());
  }
}

// Numbers without a message of their own read "mv.Error N", and fw_error_code_text gives just the
// bare number for them.
TEST(ErrorCategory, Messages) {
  struct {
    int ev;
    const char* message;
  } rows[] = {
      {94, "No update servers available"}, {0, "Success"},          {91, "Invalid LST file"},
      {37, "Mounting points are different"}, {125, "Unexpected error"}, {200, "mv.Error 200"},
      {-1, "mv.Error -1"},                   {14, "mv.Error 14"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ev);
    EXPECT_EQ(mv::fw_proto_error_category().message(row.ev), row.message);
  }
  EXPECT_EQ(fw_error_code_text(static_cast<mv::ErrorCode>(200)), "200");
  EXPECT_EQ(fw_error_code_text(mv::EC_BAD_ZSL_FILE), "Invalid ZSL file");
}

TEST(ErrorCategory, NeverEquivalentToErrc) {
  boost::system::error_code ec = mv::EC_INVALID_ARGUMENT;
  EXPECT_FALSE(ec == boost::system::errc::invalid_argument);
  // The default condition stays in the mv category, so an mv code never compares equal to a
  // generic errc value.
  EXPECT_EQ(ec.default_error_condition().category(), mv::fw_proto_error_category());
}

TEST(ErrorCategory, SystemErrorWhatShowsCategory) {
  boost::system::system_error e(mv::EC_BAD_LZMA_FILE);
  // system_error's what() appends the category name and number in brackets after the message.
  EXPECT_STREQ(e.what(), "Invalid compressed file [mv.Error:92]");
}

// EACCES and EPERM both map to 24, in either the system or the generic category. An unmapped errno
// and an mv number without a message both fall back to 125, while other mv numbers pass through
// unchanged.
TEST(ToErrorCode, Table) {
  struct {
    boost::system::error_code ec;
    int expected;
  } rows[] = {
      {boost::system::error_code(), 0},
      {sys(EACCES), 24},
      {sys(EPERM), 24},
      {gen(EACCES), 24},
      {sys(ENOENT), 23},
      {sys(ENOTDIR), 25},
      {sys(EROFS), 28},
      {sys(EINVAL), 60},
      {sys(EEXIST), 27},
      {sys(EADDRINUSE), 34},
      {sys(EXDEV), 37},
      {sys(ENOMEM), 21},
      {sys(ECANCELED), 125},
      {sys(ENOSPC), 125},
      {mverr(14), 125},
      {mverr(91), 91},
      {mverr(0), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ec.message());
    EXPECT_EQ(fw_to_error_code(row.ec), row.expected);
  }
}

// A bad_alloc subtype with its own text, used to show that mapping follows the dynamic type and
// that the text is still cleaned.
struct derived_bad_alloc : std::bad_alloc {
  const char* what() const noexcept override { return "boost::derived: custom"; }
};

// Each exception is passed as a base reference, so the mapping must look at its dynamic type. A
// filesystem_error or system_error maps through its code, bad_alloc and its subtypes map to 21,
// and anything else maps to 125.
TEST(ExceptionErrorCode, ByDynamicType) {
  boost::filesystem::filesystem_error missing("boost::filesystem::status", "/nonexistent", sys(ENOENT));
  EXPECT_EQ(fw_exception_error_code(missing), 23);
  EXPECT_EQ(fw_exception_error_code(fw_proto_exception_t(mv::EC_BAD_ZSL_FILE, "x")), 90);
  EXPECT_EQ(fw_exception_error_code(fw_exception_t(mv::EC_BAD_CHECKSUM, "x")), 98);
  EXPECT_EQ(fw_exception_error_code(std::bad_alloc()), 21);
  EXPECT_EQ(fw_exception_error_code(derived_bad_alloc()), 21);
  EXPECT_EQ(fw_exception_error_code(std::runtime_error("x")), 125);
  EXPECT_EQ(fw_exception_error_code(boost::system::system_error(sys(EROFS))), 28);
}

TEST(ExceptionPtr, CodesAndTexts) {
  EXPECT_EQ(fw_system_error_code_ptr(nullptr), boost::system::error_code(mv::EC_OK));
  EXPECT_FALSE(fw_system_error_code_ptr(nullptr));
  EXPECT_EQ(fw_exception_ptr_text(nullptr), "Success");

  // A thrown bare ErrorCode gets readable text, but its code is still reported as
  // EC_UNEXPECTED_ERROR, as is a thrown int.
  auto bare = std::make_exception_ptr(mv::EC_INVALID_ARGUMENT);
  EXPECT_EQ(fw_exception_ptr_text(bare), "ErrorCode: Invalid argument");
  EXPECT_EQ(fw_exception_ptr_error_code(bare), mv::EC_UNEXPECTED_ERROR);

  auto integer = std::make_exception_ptr(42);
  EXPECT_EQ(fw_exception_ptr_text(integer), "Unexpected exception");
  EXPECT_EQ(fw_exception_ptr_error_code(integer), mv::EC_UNEXPECTED_ERROR);

  EXPECT_EQ(fw_exception_ptr_error_code(std::make_exception_ptr(std::bad_alloc())), 21);
  EXPECT_EQ(fw_exception_ptr_error_code(std::make_exception_ptr(fw_proto_exception_t(mv::EC_NETWORK_TIMEDOUT, "t"))),
            97);
  EXPECT_EQ(fw_exception_ptr_error_code(std::make_exception_ptr(fw_exception_t(sys(ENOENT), "t"))), 23);
  // Removing the qualifier also applies to exceptions reached through an exception_ptr.
  EXPECT_EQ(fw_exception_ptr_text(std::make_exception_ptr(std::runtime_error("boost::asio::connect: refused"))),
            "connect: refused");
}

// Only a "boost::" prefix at the very start is removed, along with each following "name::" part.
// "directory_iterator::construct:" becomes "opendir:", while other directory_iterator members keep
// their own name.
TEST(ExceptionText, QualifierRemoval) {
  struct {
    const char* what;
    const char* shown;
  } rows[] = {
      {"boost::filesystem::remove: Permission denied", "remove: Permission denied"},
      {"boost::bad_get: failed", "bad_get: failed"},
      {"boost::filesystem::directory_iterator::construct: No such file or directory [system:2]",
       "opendir: No such file or directory [system:2]"},
      {"boost::filesystem::directory_iterator::operator++: oops", "operator++: oops"},
      // Shorter than "construct:" after the qualifier: nothing past the text's end is read.
      {"boost::filesystem::directory_iterator::", ""},
      {"boost::filesystem::directory_iterator::con", "con"},
      {"boost::filesystem::directory_iterator::construct", "construct"},
      {"error in boost::asio", "error in boost::asio"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::runtime_error e(row.what);
    EXPECT_STREQ(fw_exception_text(e), row.shown);
  }
  // An exact bad_alloc is shown as "Not enough memory", but the subtype keeps its own cleaned
  // what() text.
  EXPECT_STREQ(fw_exception_text(std::bad_alloc()), "Not enough memory");
  EXPECT_STREQ(fw_exception_text(derived_bad_alloc()), "derived: custom");
}

TEST(ExceptionText, RealDirectoryIteratorFailure) {
  try {
    boost::filesystem::directory_iterator it("/nonexistent-stillwick-dir");
    FAIL() << "no exception";
  } catch (const boost::filesystem::filesystem_error& e) {
    const std::string text = fw_exception_text(e);
    // rfind with position 0 checks only that the text starts with "opendir: ".
    EXPECT_EQ(text.rfind("opendir: ", 0), 0u) << text;
    EXPECT_EQ(fw_exception_error_code(e), mv::EC_NO_SUCH_ENTRY);
  }
}

TEST(ExceptionText, AsioErrorsCarryNoSourceLocation) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  try {
    // remote_endpoint on a socket that was never opened throws EBADF. The expected text has no
    // qualifier and no source location.
    socket.remote_endpoint();
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_STREQ(fw_exception_text(e), "remote_endpoint: Bad file descriptor [system:9]");
  }
}

TEST(MakeSystemErrorPtr, OnlyForFailures) {
  // A success code yields a null pointer. A failure yields a pointer whose code maps as usual and
  // whose text starts with the given operation name.
  EXPECT_FALSE(fw_make_system_error_ptr(boost::system::error_code()));
  auto p = fw_make_system_error_ptr(sys(ENOENT), "open");
  ASSERT_TRUE(p);
  EXPECT_EQ(fw_exception_ptr_error_code(p), mv::EC_NO_SUCH_ENTRY);
  EXPECT_EQ(fw_exception_ptr_text(p).rfind("open: ", 0), 0u);
}

}  // namespace
