// Test-only certificate authority made at test time with the openssl command: a
// trusted CA (as a file and as a hashed directory), server certificates it signs
// for the right name and a wrong one, and one signed by a CA nobody trusts.
// Everything lives in a temporary directory removed by the destructor.
#pragma once

#include <string>

struct test_cert_t {
  std::string cert;  // PEM certificate file
  std::string key;   // PEM private key file
};

class test_ca_t {
 public:
  // Throws std::runtime_error when an openssl command fails.
  test_ca_t();
  ~test_ca_t();
  test_ca_t(const test_ca_t&) = delete;
  test_ca_t& operator=(const test_ca_t&) = delete;

  std::string dir;
  std::string ca_file;  // the trusted CA certificate
  std::string ca_dir;   // a directory holding it under its subject hash
  // For "localhost", 127.0.0.1, ::1 and 127.0.0.2 (a second loopback address for
  // servers on fixed ports), signed by the trusted CA.
  test_cert_t localhost;
  test_cert_t wrong_name;  // for "wrong.example" only, signed by the trusted CA
  test_cert_t untrusted;   // for "localhost" and 127.0.0.1, signed by another CA
};

// One CA for the whole test binary, made on first use.
const test_ca_t& shared_test_ca();
