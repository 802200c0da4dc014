/*
 * Builds a throwaway certificate authority by running the openssl command in a temp directory: two
 * self-signed CAs, then leaf certificates made from a CSR and signed with an extension file. Each
 * step throws on a nonzero openssl exit, so a test_ca_t exists only when fully built.
 * shared_test_ca makes one instance on first use and keeps it until the program ends, when its
 * destructor removes the directory.
 */
#include "tests/support/test_ca.hpp"

#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/support/process.hpp"

namespace {

// Runs with cwd set to the given directory, so the relative file names in args resolve there; the
// exception carries openssl's stderr.
void openssl(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  process_options_t options;
  options.cwd = cwd;
  const auto result = run_process(argv, options);
  if (result.status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + result.err);
}

// The stream is checked after writing, so a failed open throws too.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// EC keys keep the set-up fast; every peer here speaks TLS 1.2 or later.
const std::vector<std::string> new_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// A self-signed CA valid for three days with a new unencrypted key (-nodes), marked CA:TRUE and
// allowed to sign certificates and CRLs.
void make_ca(const std::string& dir, const std::string& name, const std::string& subject) {
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), new_key.begin(), new_key.end());
  args.insert(args.end(), {"-keyout", name + ".key", "-out", name + ".crt", "-days", "3", "-subj", subject, "-addext",
                           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(args, dir);
}

// Two steps: a key and CSR for cn, then the CA signs it, with name.ext adding subjectAltName,
// CA:FALSE and serverAuth. -CAcreateserial creates the CA's serial file when there is none.
// Returns the certificate and key paths under dir.
test_cert_t make_cert(const std::string& dir, const std::string& name, const std::string& ca, const std::string& cn,
                      const std::string& alt_names) {
  std::vector<std::string> args{"req"};
  args.insert(args.end(), new_key.begin(), new_key.end());
  args.insert(args.end(), {"-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn});
  openssl(args, dir);
  write_text(dir + "/" + name + ".ext",
             "subjectAltName=" + alt_names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial", "-out",
           name + ".crt", "-days", "3", "-extfile", name + ".ext"},
          dir);
  return {dir + "/" + name + ".crt", dir + "/" + name + ".key"};
}

}  // namespace

test_ca_t::test_ca_t() : dir(make_temp_dir("stillwick-ca-")) {
  make_ca(dir, "ca", "/CN=Stillwick Test CA");
  // other-ca signs only "untrusted" and is never copied into ca_file or ca_dir.
  make_ca(dir, "other-ca", "/CN=Untrusted Test CA");
  ca_file = dir + "/ca.crt";
  ca_dir = dir + "/ca.d";
  // The hashed directory holds a copy of the trusted CA; openssl rehash adds the subject-hash link
  // that directory lookups need.
  boost::filesystem::create_directory(ca_dir);
  boost::filesystem::copy_file(ca_file, ca_dir + "/ca.pem");
  openssl({"rehash", ca_dir}, dir);
  localhost = make_cert(dir, "localhost", "ca", "localhost", "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:::1");
  wrong_name = make_cert(dir, "wrong", "ca", "wrong.example", "DNS:wrong.example");
  untrusted = make_cert(dir, "untrusted", "other-ca", "localhost", "DNS:localhost,IP:127.0.0.1");
}

test_ca_t::~test_ca_t() {
  boost::system::error_code ec;
  boost::filesystem::remove_all(dir, ec);
}

const test_ca_t& shared_test_ca() {
  static const test_ca_t ca;
  return ca;
}
