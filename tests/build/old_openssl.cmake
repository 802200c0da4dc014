# Configures the project against an OpenSSL 1.1.1 set of headers and libraries
# and expects configuring to stop with a message that names what is needed.
#   cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch> -P old_openssl.cmake
set(root "${WORK_DIR}/openssl-1.1.1")
file(REMOVE_RECURSE "${WORK_DIR}")
file(WRITE "${root}/include/openssl/opensslv.h"
  "# define OPENSSL_VERSION_NUMBER  0x1010117fL\n# define OPENSSL_VERSION_TEXT \"OpenSSL 1.1.1w  11 Sep 2023\"\n")
file(WRITE "${root}/include/openssl/ssl.h" "")
file(WRITE "${root}/lib/libssl.so" "")
file(WRITE "${root}/lib/libcrypto.so" "")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -DOPENSSL_ROOT_DIR=${root}
          -DSTILLWICK_TESTS=OFF
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX REPLACE "[ \n]+" " " output "${output}")
if(result EQUAL 0)
  message(FATAL_ERROR "configuring against OpenSSL 1.1.1 succeeded:\n${output}")
endif()
if(NOT output MATCHES "stillwick needs OpenSSL 3.0 or later with its development files \\(Debian: libssl-dev\\); found: OpenSSL 1.1.1w")
  message(FATAL_ERROR "configuring failed without naming the OpenSSL version needed:\n${output}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
