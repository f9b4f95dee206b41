#include "config/compiler/mitm.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "config/compiler/test_python.h"
#include "testing/peers/peers.h"

namespace vx::compiler {
namespace {

namespace fs = std::filesystem;

std::string run(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/openssl";
  spec.arguments = args;
  spec.capture_output = true;
  auto outcome = platform::run_process(spec, std::chrono::seconds(120));
  EXPECT_TRUE(outcome.ok());
  if (!outcome.ok()) return {};
  EXPECT_EQ(outcome.value().exit_code, 0) << outcome.value().standard_error;
  return outcome.value().standard_output;
}

struct Authority {
  std::string certificate;
  std::string key;
};

// Certificate authorities made by the openssl command, one per variant.
class CaFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new vx::testing::TempDir("vx-mitm"); }
  static void TearDownTestSuite() {
    delete dir_;
    cache_.clear();
  }

  static fs::path path(const std::string& name) { return dir_->path() / name; }

  static std::string key(const std::string& name, const std::vector<std::string>& algorithm) {
    fs::path file = path(name + ".key");
    if (!fs::exists(file)) {
      std::vector<std::string> args = {"genpkey"};
      args.insert(args.end(), algorithm.begin(), algorithm.end());
      args.insert(args.end(), {"-out", file.string()});
      run(args);
    }
    return file.string();
  }

  static std::string config(const std::string& name, const std::string& dn, const std::string& ext) {
    fs::path file = path(name + ".cnf");
    std::ofstream(file) << "[req]\ndistinguished_name = dn\nx509_extensions = ext\nprompt = no\n"
                           "string_mask = utf8only\nutf8 = yes\n[dn]\n"
                        << dn << "\n[ext]\n" << ext << "\n";
    return file.string();
  }

  static const std::string& ca_ext() {
    static const std::string ext =
        "basicConstraints = critical, CA:true, pathlen:0\nkeyUsage = critical, keyCertSign, cRLSign\n"
        "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always";
    return ext;
  }

  static std::vector<std::string> p256() { return {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}; }

  // A self-signed certificate for the key, with the subject and extensions given.
  static Authority make(const std::string& name, const std::vector<std::string>& algorithm,
                        const std::string& dn = "CN = Vantorix Test CA\nO = Test", const std::string& ext = ca_ext(),
                        const std::string& digest = "-sha256", const std::string& key_name = "") {
    auto found = cache_.find(name);
    if (found != cache_.end()) return found->second;
    std::string key_file = key(key_name.empty() ? name : key_name, algorithm);
    fs::path cert = path(name + ".crt");
    run({"req", "-x509", "-new", "-key", key_file, "-config", config(name, dn, ext), "-days", "30", digest, "-out",
         cert.string()});
    Authority a{vx::testing::read_text_file(cert), vx::testing::read_text_file(key_file)};
    cache_[name] = a;
    return a;
  }

  static inline vx::testing::TempDir* dir_ = nullptr;
  static inline std::map<std::string, Authority> cache_;
};

// The certificate with its outer signature algorithm replaced by `nid` (with a
// NULL parameter when asked), its signed part kept byte for byte.
std::string with_outer_algorithm(const std::string& pem, int nid, bool null_parameter = false) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  EXPECT_TRUE(cert);
  if (!cert) return {};
  const X509_ALGOR* outer = nullptr;
  X509_get0_signature(nullptr, &outer, cert.get());
  X509_ALGOR_set0(const_cast<X509_ALGOR*>(outer), OBJ_nid2obj(nid), null_parameter ? V_ASN1_NULL : V_ASN1_UNDEF,
                  nullptr);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_X509(out.get(), cert.get()), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The certificate with one more extension of the type and the DER content
// given, signed again with the authority's key.
std::string with_raw_extension(const Authority& a, int nid, const std::string& content) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(a.certificate.data(), static_cast<int>(a.certificate.size())),
                                               BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_in(BIO_new_mem_buf(a.key.data(), static_cast<int>(a.key.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  EXPECT_TRUE(cert && key);
  if (!cert || !key) return {};
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> data(ASN1_OCTET_STRING_new(),
                                                                              ASN1_OCTET_STRING_free);
  ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(content.data()), static_cast<int>(content.size()));
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> extension(
      X509_EXTENSION_create_by_NID(nullptr, nid, 0, data.get()), X509_EXTENSION_free);
  EXPECT_EQ(X509_add_ext(cert.get(), extension.get(), -1), 1);
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_X509(out.get(), cert.get()), 1);
  char* text = nullptr;
  long len = BIO_get_mem_data(out.get(), &text);
  return std::string(text, static_cast<std::size_t>(len));
}

std::string der_length(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  if (n < 0x100) return std::string("\x81") + static_cast<char>(n);
  return std::string("\x82") + static_cast<char>(n >> 8) + static_cast<char>(n & 0xFF);
}

// The size of a DER element's header at `at`.
std::size_t der_header(const std::string& der, std::size_t at) {
  auto first = static_cast<unsigned char>(der[at + 1]);
  return first < 0x80 ? 2 : 2 + (first & 0x7Fu);
}

// The element at `at` of a DER text, header and content.
std::string der_element_at(const std::string& der, std::size_t at) {
  auto first = static_cast<unsigned char>(der[at + 1]);
  std::size_t length = first;
  if (first >= 0x80) {
    length = 0;
    for (std::size_t i = 0; i < (first & 0x7Fu); ++i) length = (length << 8) | static_cast<unsigned char>(der[at + 2 + i]);
  }
  return der.substr(at, der_header(der, at) + length);
}

// The certificate with every `from` of its DER written as `to` (of the same
// length) and its signed part signed again with the authority's P-256 key:
// the library's own writer would refuse a name it cannot read back.
std::string with_der_bytes(const Authority& a, const std::string& from, const std::string& to) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(a.certificate.data(), static_cast<int>(a.certificate.size())),
                                               BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  EXPECT_EQ(PEM_read_bio(in.get(), &name, &header, &data, &len), 1);
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  for (std::size_t at = der.find(from); at != std::string::npos; at = der.find(from, at + to.size())) {
    der.replace(at, from.size(), to);
  }
  const std::size_t tbs_at = der_header(der, 0);
  const std::string tbs = der_element_at(der, tbs_at);
  const std::string algorithm = der_element_at(der, tbs_at + tbs.size());

  std::unique_ptr<BIO, decltype(&BIO_free)> key_in(BIO_new_mem_buf(a.key.data(), static_cast<int>(a.key.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> signer(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EXPECT_EQ(EVP_DigestSignInit(signer.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(tbs.data());
  std::size_t size = 0;
  EXPECT_EQ(EVP_DigestSign(signer.get(), nullptr, &size, bytes, tbs.size()), 1);
  std::string signature(size, '\0');
  EXPECT_EQ(EVP_DigestSign(signer.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes, tbs.size()), 1);
  signature.resize(size);

  const std::string bits = "\x03" + der_length(signature.size() + 1) + std::string(1, '\0') + signature;
  const std::string content = tbs + algorithm + bits;
  const std::string certificate = "\x30" + der_length(content.size()) + content;
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_GT(PEM_write_bio(out.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(certificate.data()),
                          static_cast<long>(certificate.size())),
            0);
  char* text = nullptr;
  long text_len = BIO_get_mem_data(out.get(), &text);
  return std::string(text, static_cast<std::size_t>(text_len));
}

// The clock is read here, after the fixture was made (a default argument could
// be evaluated before the openssl command ran).
std::string check(const Authority& a, std::optional<std::int64_t> now = std::nullopt) {
  auto r = check_mitm_ca(a.certificate, a.key, now ? *now : current_time_ticks());
  return r.ok() ? "ok" : std::string(mitm_ca_error_text(r.error()));
}

TEST_F(CaFixtures, AcceptedAuthorities) {
  Authority ec = make("p256", p256());
  auto summary = check_mitm_ca(ec.certificate, ec.key, current_time_ticks());
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->algorithm, MitmCaAlgorithm::EcdsaP256Sha256);
  EXPECT_EQ(summary->subject.common_name, "Vantorix Test CA");
  EXPECT_EQ(summary->subject.organization, "Test");
  std::string fingerprint = run({"x509", "-in", path("p256.crt").string(), "-noout", "-fingerprint", "-sha256"});
  std::string hex;
  for (char c : fingerprint.substr(fingerprint.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(summary->fingerprint_sha256_hex, hex);
  EXPECT_NE(summary->private_key_pem.find("-----BEGIN PRIVATE KEY-----\r\n"), std::string::npos);

  EXPECT_EQ(check(make("p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, "CN = A", ca_ext(),
                       "-sha384")),
            "ok");
  EXPECT_EQ(check(make("rsa2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"})), "ok");
  // Key identifiers of any content are accepted as they are.
  Authority bare = make("bare", p256(), "CN = A", "basicConstraints = CA:true, pathlen:0\nkeyUsage = keyCertSign, cRLSign");
  Authority identified = {with_raw_extension(bare, NID_subject_key_identifier, std::string("\x04\x01\x07", 3)), bare.key};
  EXPECT_EQ(check({with_raw_extension(identified, NID_authority_key_identifier, std::string("\x30\x00", 2)), bare.key}),
            "ok");
  EXPECT_EQ(check(make("nonrep", p256(), "CN = A",
                       "basicConstraints = CA:true, pathlen:0\nkeyUsage = keyCertSign, cRLSign, nonRepudiation")),
            "ok");
}

TEST_F(CaFixtures, RefusedAuthorities) {
  Authority ec = make("p256", p256());
  Authority other = make("p256b", p256());
  Authority p384 = make("p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, "CN = A", ca_ext(),
                        "-sha384");
  // A certificate holding its point compressed, made from the same key.
  if (!fs::exists(path("compressed.key"))) {
    run({"ec", "-in", key("compressed-source", p256()), "-conv_form", "compressed", "-out",
         path("compressed.key").string()});
  }
  Authority compressed = make("compressed", p256());
  Authority bare = make("bare", p256(), "CN = A", "basicConstraints = CA:true, pathlen:0\nkeyUsage = keyCertSign, cRLSign");
  Authority cn = make("cn", p256(), "CN = QQQQ");
  struct Case {
    std::string name;
    Authority authority;
    std::string message;
  } cases[] = {
      {"chain", {ec.certificate + other.certificate, ec.key}, "unsupported certificate"},
      {"broken base64", {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", ec.key},
       "invalid certificate"},
      {"missing end", {ec.certificate.substr(0, ec.certificate.find("-----END")), ec.key}, "invalid certificate"},
      {"other key", {ec.certificate, other.key}, "certificate and private key do not match"},
      {"other curve's key", {ec.certificate, p384.key}, "certificate and private key do not match"},
      {"rsa key", {ec.certificate, make("rsa2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}).key},
       "certificate and private key do not match"},
      {"compressed point", compressed, "certificate and private key do not match"},
      {"explicit curve parameters",
       make("explicit", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-pkeyopt", "ec_param_enc:explicit"}),
       "unsupported certificate algorithm"},
      {"unreadable key", {ec.certificate, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
       "invalid private key"},
      {"not a CA", make("notca", p256(), "CN = A", "basicConstraints = CA:false\nkeyUsage = keyCertSign, cRLSign"),
       "unsupported certificate"},
      {"no path length", make("nopath", p256(), "CN = A", "basicConstraints = CA:true\nkeyUsage = keyCertSign, cRLSign"),
       "unsupported certificate"},
      {"path length 1",
       make("path1", p256(), "CN = A", "basicConstraints = CA:true, pathlen:1\nkeyUsage = keyCertSign, cRLSign"),
       "unsupported certificate"},
      // A key identifier's content is not examined, but it must parse as one.
      {"subject key identifier that does not parse",
       {with_raw_extension(bare, NID_subject_key_identifier, std::string("\x01\x02", 2)), bare.key},
       "unsupported certificate"},
      {"authority key identifier that does not parse",
       {with_raw_extension(bare, NID_authority_key_identifier, std::string("\x05\x00", 2)), bare.key},
       "unsupported certificate"},
      {"alt name", make("san", p256(), "CN = A", ca_ext() + "\nsubjectAltName = DNS:a.test"),
       "unsupported certificate"},
      {"extended usage", make("eku", p256(), "CN = A", ca_ext() + "\nextendedKeyUsage = serverAuth"),
       "unsupported certificate"},
      {"digital signature",
       make("ds", p256(), "CN = A",
            "basicConstraints = CA:true, pathlen:0\nkeyUsage = keyCertSign, cRLSign, digitalSignature"),
       "unsupported certificate"},
      {"p256 with sha384", make("p256sha384", p256(), "CN = A", ca_ext(), "-sha384", "p256"),
       "unsupported certificate algorithm"},
      // The row follows the signed part's algorithm; the outer one must then equal it.
      {"signed part sha384, outer sha256",
       {with_outer_algorithm(make("p256sha384", p256(), "CN = A", ca_ext(), "-sha384", "p256").certificate,
                             NID_ecdsa_with_SHA256),
        ec.key},
       "unsupported certificate algorithm"},
      {"signed part sha256, outer sha384", {with_outer_algorithm(ec.certificate, NID_ecdsa_with_SHA384), ec.key},
       "invalid certificate"},
      {"outer with a NULL parameter", {with_outer_algorithm(ec.certificate, NID_ecdsa_with_SHA256, true), ec.key},
       "invalid certificate"},
      {"rsa 1024", make("rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}),
       "unsupported certificate algorithm"},
      {"ed25519", make("ed25519", {"-algorithm", "ED25519"}, "CN = A", ca_ext(), "-sha256"),
       "unsupported certificate algorithm"},
      {"printable country", make("country", p256(), "CN = A\nC = US"), "unsupported certificate"},
      // A name value whose text is no UTF-8 is an unsupported attribute, found
      // by the subject check after the key was matched.
      {"common name not UTF-8", {with_der_bytes(cn, "QQQQ", "\xFF" "QQQ"), cn.key}, "unsupported certificate"},
      {"common name with a surrogate", {with_der_bytes(cn, "QQQQ", "\xED\xA0\x80" "Q"), cn.key},
       "unsupported certificate"},
      {"common name not UTF-8, other key", {with_der_bytes(cn, "QQQQ", "\xFF" "QQQ"), other.key},
       "certificate and private key do not match"},
      {"common name re-signed as it was", {with_der_bytes(cn, "QQQQ", "QQQQ"), cn.key}, "ok"},
      {"common name with a trailing space", make("spacecn", p256(), "CN = \"abc \""), "invalid certificate argument"},
      {"no common name", make("nocn", p256(), "O = Only"), "invalid certificate argument"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.authority), c.message) << c.name;
}

TEST_F(CaFixtures, ValidityAgainstTheInjectedClock) {
  Authority ec = make("p256", p256());
  auto summary = check_mitm_ca(ec.certificate, ec.key, current_time_ticks());
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(check(ec, summary->not_before), "ok");
  EXPECT_EQ(check(ec, summary->not_before - 1), "invalid certificate");
  EXPECT_EQ(check(ec, summary->not_after), "invalid certificate");
  EXPECT_EQ(check(ec, summary->not_after - 1), "ok");
  EXPECT_EQ(ticks_from_unix_seconds(0), kUnixEpochTicks);
}

TEST_F(CaFixtures, LeafCertificateIsRefused) {
  Authority root = make("p256", p256());
  std::string leaf_key = key("leaf", p256());
  fs::path csr = path("leaf.csr");
  fs::path crt = path("leaf.crt");
  fs::path ext = path("leaf.ext");
  std::ofstream(ext) << ca_ext() << "\n";
  run({"req", "-new", "-key", leaf_key, "-subj", "/CN=Leaf", "-out", csr.string()});
  run({"x509", "-req", "-in", csr.string(), "-CA", path("p256.crt").string(), "-CAkey", path("p256.key").string(),
       "-CAcreateserial", "-days", "30", "-sha256", "-extfile", ext.string(), "-out", crt.string()});
  EXPECT_EQ(check({vx::testing::read_text_file(crt), vx::testing::read_text_file(leaf_key)}), "unsupported certificate");
}

Json mitm_request(const Authority& a, const std::string& extra_profile = "", const std::string& bindings = "") {
  Json profile = {{"certificatePem", "\n" + a.certificate + "\n"}, {"privateKeyPem", a.key}};
  Json request = {{"mitm", {{"profiles", {{"corp", profile}}}}}};
  if (!extra_profile.empty()) request["mitm"]["profiles"][extra_profile] = profile;
  if (!bindings.empty()) request["mitm"]["listenerBindings"] = Json::parse(bindings);
  return request;
}

std::string write_error(std::string text, const Json& request) {
  auto r = write_mitm_section(std::move(text), request);
  return r.ok() ? "ok" : r.error().message;
}

// python3-yaml reads the section back: the PEM texts come out of the literal
// blocks as given, and the binding lands in its listener.
TEST_F(CaFixtures, SectionReadsBackWithPythonYaml) {
  Authority ec = make("p256", p256());
  Json request = mitm_request(ec, "Alpha", R"([{"listener": " in ", "profile": "corp"}])");
  request["mitm"]["profiles"]["corp"]["bypassHosts"] = {" ::1 ", "10.0.0.1", "#host", "example.test"};
  auto text = write_mitm_section("listeners:\n  - name: \"in\"\n    type: http\n  - name: other\nmode: rule\n", request);
  ASSERT_TRUE(text.ok()) << text.error().message;
  auto loaded = peer::python_yaml_load(text.value());
  ASSERT_TRUE(loaded.is_object()) << text.value();
  auto profiles = loaded["mitm"]["profiles"];
  EXPECT_EQ(profiles.begin().key(), "Alpha");
  EXPECT_EQ(profiles["corp"]["certificate"], ec.certificate);
  EXPECT_EQ(profiles["corp"]["private-key"], ec.key);
  EXPECT_EQ(profiles["corp"]["bypass-hosts"], Json({"::1", "10.0.0.1", "#host", "example.test"}));
  EXPECT_FALSE(profiles["Alpha"].contains("bypass-hosts"));
  EXPECT_EQ(loaded["listeners"][0]["mitm-profile"], "corp");
  EXPECT_FALSE(loaded["listeners"][1].contains("mitm-profile"));
  EXPECT_EQ(loaded["mode"], "rule");
}

TEST_F(CaFixtures, SectionChecks) {
  Authority ec = make("p256", p256());
  EXPECT_EQ(write_mitm_section("a: 1  \n\n", Json::object()).value(), "a: 1  \n\n");
  EXPECT_EQ(write_mitm_section("a: 1", Json{{"mitm", nullptr}}).value(), "a: 1");

  Json many = {{"mitm", {{"profiles", Json::object()}}}};
  for (int i = 0; i < 257; ++i) many["mitm"]["profiles"]["p" + std::to_string(i)] = Json::object();
  Json bad_pem = mitm_request(ec);
  bad_pem["mitm"]["profiles"]["corp"]["certificatePem"] = ec.certificate + "\rmitm: x";
  Json crlf = mitm_request(ec);
  std::string with_crlf;
  for (char c : ec.certificate) with_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  crlf["mitm"]["profiles"]["corp"]["certificatePem"] = with_crlf;

  struct Case {
    std::string name;
    std::string text;
    Json request;
    std::string message;
  } cases[] = {
      {"not an object", "", Json{{"mitm", 1}}, "mitm must be an object"},
      {"empty", "", Json{{"mitm", Json::object()}}, "mitm.profiles must be an object"},
      {"no profiles", "", Json{{"mitm", {{"profiles", Json::object()}}}}, "mitm.profiles must contain 1 to 256 entries"},
      {"257 profiles", "", many, "mitm.profiles must contain 1 to 256 entries"},
      {"existing block", "mitm:\n  x: 1\n", mitm_request(ec),
       "mitm: structured options conflict with an existing mitm block"},
      {"existing block, crlf", "mitm:\r\n  x: 1\r\n", mitm_request(ec),
       "mitm: structured options conflict with an existing mitm block"},
      // A carriage return that no line feed follows is part of the line.
      {"last line with a lone carriage return", "a: 1\nmitm:\r", mitm_request(ec), "ok"},
      {"flow block", "mitm: {}\n", mitm_request(ec), "ok"},
      {"name 64", "", mitm_request(ec, std::string(64, 'a')), "ok"},
      {"name 65", "", mitm_request(ec, std::string(65, 'a')),
       "mitm profile '" + std::string(65, 'a') + "': name must match [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
      {"name underscore", "", mitm_request(ec, "_x"), "mitm profile '_x': name must match [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
      {"name newline", "", mitm_request(ec, "a\nb: c"),
       "mitm profile 'a\nb: c': name must match [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
      {"profile not object", "", Json{{"mitm", {{"profiles", {{"a", 1}}}}}}, "mitm profile 'a' must be an object"},
      {"missing pem", "", Json{{"mitm", {{"profiles", {{"a", {{"certificatePem", 5}}}}}}}},
       "mitm profile 'a': certificatePem is required"},
      {"not pem", "", Json{{"mitm", {{"profiles", {{"a", {{"certificatePem", "abc"}}}}}}}},
       "mitm profile 'a': certificatePem must be PEM text"},
      {"inner carriage return", "", bad_pem,
       "mitm profile 'corp': certificatePem holds a line break or control character that the configuration cannot "
       "carry"},
      {"crlf lines", "", crlf, "ok"},
      {"bindings without listeners", "", mitm_request(ec, "", R"([{"listener": "a", "profile": "corp"}])"),
       "mitm listener bindings require a listeners section"},
      {"flow listeners", "listeners: []\n", mitm_request(ec, "", R"([{"listener": "a", "profile": "corp"}])"),
       "mitm listener bindings require a listeners section"},
      {"unknown profile", "", mitm_request(ec, "", R"([{"listener": "a", "profile": "nope"}])"),
       "mitm binding for listener 'a': profile 'nope' was not found"},
      {"duplicate binding", "", mitm_request(ec, "", R"([{"listener": "a", "profile": "corp"}, {"listener": "a ", "profile": "corp"}])"),
       "mitm binding for listener 'a' is duplicated"},
      {"bindings null", "", mitm_request(ec, "", "null"), "mitm.listenerBindings must be an array"},
      {"binding not object", "", mitm_request(ec, "", "[1]"), "mitm.listenerBindings entries must be objects"},
      {"blank listener", "", mitm_request(ec, "", R"([{"listener": " ", "profile": "corp"}])"),
       "mitm.listenerBindings.listener is required"},
      {"missing profile", "", mitm_request(ec, "", R"([{"listener": "a"}])"), "mitm.listenerBindings.profile is required"},
      {"unknown listener", "listeners:\n  - name: b\n", mitm_request(ec, "", R"([{"listener": "a", "profile": "corp"}])"),
       "mitm binding references unknown listener 'a'"},
      {"already bound", "listeners:\n  - name: a\n    mitm-profile: corp\n",
       mitm_request(ec, "", R"([{"listener": "a", "profile": "corp"}])"), "listener 'a' already has a mitm-profile"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_error(c.text, c.request), c.message) << c.name;

  struct HostCase {
    Json hosts;
    std::string message;
  } hosts[] = {
      {Json::array(), "ok"},
      {nullptr, "mitm profile 'corp': bypassHosts must be an array"},
      {Json::array({1}), "mitm profile 'corp': bypass host must be a string"},
      {Json::array({"*.a.test"}), "mitm profile 'corp': invalid bypass host '*.a.test'"},
      {Json::array({"a.test:443"}), "mitm profile 'corp': invalid bypass host 'a.test:443'"},
      {Json::array({"a/b"}), "mitm profile 'corp': invalid bypass host 'a/b'"},
      {Json::array({"a b"}), "mitm profile 'corp': invalid bypass host 'a b'"},
      {Json::array({"a\tb"}), "mitm profile 'corp': invalid bypass host 'a\tb'"},
      {Json::array({"\xc3\xa9.test"}), "mitm profile 'corp': invalid bypass host '\xc3\xa9.test'"},
      {Json::array({std::string(254, 'a')}), "mitm profile 'corp': invalid bypass host '" + std::string(254, 'a') + "'"},
      // An address is the whole text: what follows a NUL is no part of the
      // address, and the NUL is a control character of a host name.
      {Json::array({std::string("1.2.3.4\0x", 9)}),
       "mitm profile 'corp': invalid bypass host '" + std::string("1.2.3.4\0x", 9) + "'"},
      {Json::array({std::string("::1\0x", 5)}),
       "mitm profile 'corp': invalid bypass host '" + std::string("::1\0x", 5) + "'"},
      {Json::array({"::1", "10.0.0.1", "2001:db8::1"}), "ok"},
      {Json::array({"01.2.3.4"}), "ok"},
  };
  for (const auto& h : hosts) {
    Json request = mitm_request(ec);
    request["mitm"]["profiles"]["corp"]["bypassHosts"] = h.hosts;
    EXPECT_EQ(write_error("", request), h.message) << h.hosts.dump();
  }
  Json too_many = mitm_request(ec);
  too_many["mitm"]["profiles"]["corp"]["bypassHosts"] = Json::array();
  for (int i = 0; i < 257; ++i) too_many["mitm"]["profiles"]["corp"]["bypassHosts"].push_back("a.test");
  EXPECT_EQ(write_error("", too_many), "mitm profile 'corp': bypassHosts supports at most 256 entries");
  Json expired = mitm_request(ec);
  auto r = write_mitm_section("", expired, ticks_from_unix_seconds(4102444800));  // 2100
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "mitm profile 'corp': certificate or private key is invalid: invalid certificate");

  // An empty mitm section, as a document read and written back holds it,
  // gives way to the structured one: the text carries one mitm key.
  for (const char* empty : {"mitm: {}\n", "mitm: null\n", "mitm: ~\n"}) {
    auto written = write_mitm_section(std::string("a: 1\n") + empty + "b: 2\n", mitm_request(ec));
    ASSERT_TRUE(written.ok()) << empty;
    const std::string& text = written.value();
    EXPECT_EQ(text.find("\nmitm:"), text.rfind("\nmitm:")) << text;
    Json doc = peer::python_yaml_load(text);
    EXPECT_TRUE(doc.is_object() && doc["mitm"]["profiles"].contains("corp") && doc["b"] == 2) << text;
  }
}

TEST(MitmPieces, LiteralBlocksAndBindings) {
  Lines lines;
  push_yaml_literal_block(lines, "certificate", "a\r\n\r\nb\r\r\n");
  EXPECT_EQ(lines, (Lines{"      certificate: |", "        a", "        ", "        b"}));
  EXPECT_TRUE(has_control_or_ascii_space("a b"));
  EXPECT_TRUE(has_control_or_ascii_space("a\xc2\x85"));
  EXPECT_FALSE(has_control_or_ascii_space("a.b"));

  Lines doc = {"listeners:", "  - name: 'x'", "    type: http", "  - type: socks", "    name: x", "dns:"};
  ASSERT_TRUE(apply_mitm_listener_bindings(doc, {{"x", "p"}}).ok());
  EXPECT_EQ(doc, (Lines{"listeners:", "  - name: 'x'", "    type: http", "    mitm-profile: p", "  - type: socks",
                        "    name: x", "    mitm-profile: p", "dns:"}));
  // The name is taken from a later line of the entry too, and a later entry
  // of a bound name that carries a profile of its own fails like the first.
  Lines later = {"listeners:", "  - type: socks", "    name: \"y\"", "  - name: y", "    mitm-profile: q"};
  EXPECT_EQ(apply_mitm_listener_bindings(later, {{"y", "p"}}).error().message, "listener 'y' already has a mitm-profile");
}

}  // namespace
}  // namespace vx::compiler
