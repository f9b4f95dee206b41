// The certificate-authority check of a mitm profile, on OpenSSL 3.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "common/crypto.h"
#include "common/utf8.h"
#include "config/compiler/mitm.h"

namespace vx::compiler {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using ConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

void free_openssl(void* p) { OPENSSL_free(p); }

// An encrypted key must fail as unreadable, never ask for a pass phrase.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

using Error = MitmCaError;

struct PemSection {
  std::string label;
  std::string der;
};

// The sections of a PEM text in order; nullopt when a section is broken.
std::optional<std::vector<PemSection>> read_pem_sections(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  std::vector<PemSection> sections;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      bool at_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
      if (!at_end) return std::nullopt;
      return sections;
    }
    sections.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    free_openssl(name);
    free_openssl(header);
    free_openssl(data);
  }
}

// The curve the subject public key names by its parameter: explicit curve
// parameters, or none, name no curve, whatever curve they describe.
int named_curve_nid(X509* cert) {
  X509_ALGOR* algorithm = nullptr;
  if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, X509_get_X509_PUBKEY(cert)) != 1 ||
      algorithm == nullptr) {
    return NID_undef;
  }
  const ASN1_OBJECT* oid = nullptr;
  int type = V_ASN1_UNDEF;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&oid, &type, &parameter, algorithm);
  if (type != V_ASN1_OBJECT || parameter == nullptr) return NID_undef;
  return OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter));
}

// The row follows the algorithm the signed part names; the outer one is only
// compared with it afterwards.
std::optional<MitmCaAlgorithm> select_algorithm(X509* cert, EVP_PKEY* key) {
  const ASN1_OBJECT* signed_algorithm = nullptr;
  X509_ALGOR_get0(&signed_algorithm, nullptr, nullptr, X509_get0_tbs_sigalg(cert));
  const int sig = signed_algorithm == nullptr ? NID_undef : OBJ_obj2nid(signed_algorithm);
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      const int curve = named_curve_nid(cert);
      if (curve == NID_X9_62_prime256v1 && sig == NID_ecdsa_with_SHA256) return MitmCaAlgorithm::EcdsaP256Sha256;
      if (curve == NID_secp384r1 && sig == NID_ecdsa_with_SHA384) return MitmCaAlgorithm::EcdsaP384Sha384;
      return std::nullopt;
    }
    case EVP_PKEY_RSA: {
      if (sig != NID_sha256WithRSAEncryption) return std::nullopt;
      int bits = EVP_PKEY_get_bits(key);
      if (bits == 2048) return MitmCaAlgorithm::Rsa2048Sha256;
      if (bits == 3072) return MitmCaAlgorithm::Rsa3072Sha256;
      if (bits == 4096) return MitmCaAlgorithm::Rsa4096Sha256;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

bool extensions_allowed(X509* cert) {
  int count = X509_get_ext_count(cert);
  if (count <= 0) return false;
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(cert, i);
    int nid = OBJ_obj2nid(X509_EXTENSION_get_object(extension));
    if (nid == NID_authority_key_identifier || nid == NID_subject_key_identifier) {
      // Their content is not examined, but it must be what their type holds:
      // a key identifier that does not parse is no key identifier.
      void* parsed = X509V3_EXT_d2i(extension);
      ERR_clear_error();
      if (parsed == nullptr) return false;
      if (nid == NID_authority_key_identifier) {
        AUTHORITY_KEYID_free(static_cast<AUTHORITY_KEYID*>(parsed));
      } else {
        ASN1_OCTET_STRING_free(static_cast<ASN1_OCTET_STRING*>(parsed));
      }
      continue;
    }
    if (nid != NID_key_usage && nid != NID_basic_constraints) return false;
  }
  int crit = 0;
  BitStringPtr usage(static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, &crit, nullptr)));
  if (!usage) return false;
  // keyCertSign and cRLSign set; digitalSignature and keyEncipherment clear.
  if (ASN1_BIT_STRING_get_bit(usage.get(), 5) != 1 || ASN1_BIT_STRING_get_bit(usage.get(), 6) != 1 ||
      ASN1_BIT_STRING_get_bit(usage.get(), 0) != 0 || ASN1_BIT_STRING_get_bit(usage.get(), 2) != 0) {
    return false;
  }
  ConstraintsPtr constraints(static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr)));
  if (!constraints || !constraints->ca || constraints->pathlen == nullptr) return false;
  long pathlen = ASN1_INTEGER_get(constraints->pathlen);
  return pathlen == 0 && constraints->pathlen->type == V_ASN1_INTEGER;
}

vx::Result<CaSubject, Error> read_ca_subject(const X509_NAME* name) {
  CaSubject subject;
  bool seen[12] = {false};
  std::optional<std::string> values[12];
  int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (ASN1_STRING_type(data) != V_ASN1_UTF8STRING) return Error::UnsupportedCertificate;
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
    if (!vx::is_valid_utf8(text)) return Error::UnsupportedCertificate;
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    const unsigned char* oid = OBJ_get0_data(object);
    if (OBJ_length(object) != 3 || oid[0] != 0x55 || oid[1] != 0x04) return Error::UnsupportedCertificate;
    unsigned x = oid[2];
    if (x != 3 && x != 6 && x != 7 && x != 8 && x != 10 && x != 11) return Error::UnsupportedCertificate;
    if (seen[x]) return Error::UnsupportedCertificate;
    seen[x] = true;
    values[x] = std::move(text);
  }
  if (!values[3] || !is_clean_subject_text(*values[3], 64)) return Error::InvalidArgument;
  for (unsigned x : {10u, 11u, 8u, 7u}) {
    if (values[x] && !is_clean_subject_text(*values[x], 128)) return Error::InvalidArgument;
  }
  if (values[6]) {
    const std::string& c = *values[6];
    if (c.size() != 2 || c[0] < 'A' || c[0] > 'Z' || c[1] < 'A' || c[1] > 'Z') return Error::InvalidArgument;
  }
  subject.common_name = *values[3];
  subject.organization = values[10];
  subject.organizational_unit = values[11];
  subject.state = values[8];
  subject.locality = values[7];
  subject.country = values[6];
  return subject;
}

std::optional<std::int64_t> unix_seconds(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

struct ValidityWindow {
  std::int64_t not_before;
  std::int64_t not_after;
};

std::optional<ValidityWindow> ca_validity_window(const X509* cert) {
  auto not_before = unix_seconds(X509_get0_notBefore(cert));
  auto not_after = unix_seconds(X509_get0_notAfter(cert));
  if (!not_before || !not_after || *not_before < 0 || *not_after < 0) return std::nullopt;
  return ValidityWindow{ticks_from_unix_seconds(*not_before), ticks_from_unix_seconds(*not_after)};
}

// The key pair signs as the row does: ECDSA on the row's curve, or RSA.
bool signs_as(EVP_PKEY* key, MitmCaAlgorithm algorithm) {
  switch (algorithm) {
    case MitmCaAlgorithm::EcdsaP256Sha256:
    case MitmCaAlgorithm::EcdsaP384Sha384: {
      if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
      char group[64] = {0};
      std::size_t len = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
      return std::string_view(group, len) ==
             (algorithm == MitmCaAlgorithm::EcdsaP256Sha256 ? "prime256v1" : "secp384r1");
    }
    default:
      return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  }
}

// The key pair's raw public key: the uncompressed point of an EC key, the
// encoded RSA public key; nothing when it cannot be encoded.
std::optional<std::string> raw_public_key(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
      EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int len = i2d_PublicKey(key, &der);
  if (len <= 0 || der == nullptr) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return bytes;
}

// The subject public key bits as the certificate holds them.
std::string_view certificate_public_key(X509* cert) {
  const unsigned char* bits = nullptr;
  int len = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, X509_get_X509_PUBKEY(cert)) != 1 || bits == nullptr) {
    return {};
  }
  return std::string_view(reinterpret_cast<const char*>(bits), static_cast<std::size_t>(len));
}

std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One DER element: its tag byte, and its header and content lengths.
struct DerElement {
  unsigned char tag = 0;
  std::size_t header = 0;
  std::size_t length = 0;
  std::size_t size() const { return header + length; }
};

// The element at `at`, within `limit`; nothing for a tag of more than one
// byte, an indefinite length, or an element running past the limit.
std::optional<DerElement> der_element(std::string_view der, std::size_t at, std::size_t limit) {
  if (at + 2 > limit) return std::nullopt;
  DerElement e;
  e.tag = static_cast<unsigned char>(der[at]);
  if ((e.tag & 0x1F) == 0x1F) return std::nullopt;
  auto first = static_cast<unsigned char>(der[at + 1]);
  e.header = 2;
  if (first < 0x80) {
    e.length = first;
  } else {
    const std::size_t count = first & 0x7F;
    if (count == 0 || count > 4 || at + 2 + count > limit) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) e.length = (e.length << 8) | static_cast<unsigned char>(der[at + 2 + i]);
    e.header += count;
  }
  if (e.length > limit - at - e.header) return std::nullopt;
  return e;
}

// Where the signed part and the two names lie in a certificate's DER.
struct CertificateLayout {
  std::string_view to_be_signed;
  std::string_view issuer;
  std::string_view subject;
};

std::optional<CertificateLayout> certificate_layout(std::string_view der) {
  auto certificate = der_element(der, 0, der.size());
  if (!certificate || certificate->tag != 0x30 || certificate->size() != der.size()) return std::nullopt;
  auto tbs = der_element(der, certificate->header, der.size());
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  const std::size_t end = certificate->header + tbs->size();
  std::size_t at = certificate->header + tbs->header;
  // The fields before the subject: the optional version, the serial number,
  // the signature algorithm, the issuer and the validity.
  std::optional<DerElement> field = der_element(der, at, end);
  if (field && field->tag == 0xA0) {
    at += field->size();
    field = der_element(der, at, end);
  }
  CertificateLayout layout;
  layout.to_be_signed = der.substr(certificate->header, tbs->size());
  for (int i = 0; i < 4; ++i) {
    if (!field) return std::nullopt;
    if (i == 2) {
      if (field->tag != 0x30) return std::nullopt;
      layout.issuer = der.substr(at, field->size());
    }
    at += field->size();
    field = der_element(der, at, end);
  }
  if (!field || field->tag != 0x30) return std::nullopt;
  layout.subject = der.substr(at, field->size());
  return layout;
}

// Marks, in a copy of the DER, every name attribute value that is not a
// UTF8String holding valid UTF-8 with tag 7, a kind the parser keeps as bytes
// and does not read as text. The parser checks the text of the string kinds
// and would refuse the whole certificate for what the subject check refuses
// as an unsupported attribute; the check still finds the value not a
// UTF8String. `name` lies inside `der`.
void mark_unsupported_name_values(std::string& copy, std::string_view der, std::string_view name) {
  const std::size_t base = static_cast<std::size_t>(name.data() - der.data());
  auto outer = der_element(der, base, base + name.size());
  if (!outer) return;
  const std::size_t end = base + outer->size();
  for (std::size_t rdn_at = base + outer->header; rdn_at < end;) {
    auto rdn = der_element(der, rdn_at, end);
    if (!rdn) return;
    const std::size_t rdn_end = rdn_at + rdn->size();
    for (std::size_t attribute_at = rdn_at + rdn->header; attribute_at < rdn_end;) {
      auto attribute = der_element(der, attribute_at, rdn_end);
      if (!attribute) return;
      const std::size_t attribute_end = attribute_at + attribute->size();
      auto type = der_element(der, attribute_at + attribute->header, attribute_end);
      if (type) {
        const std::size_t value_at = attribute_at + attribute->header + type->size();
        auto value = der_element(der, value_at, attribute_end);
        const bool primitive = value && (value->tag & 0x20) == 0;
        const bool utf8 = value && value->tag == 0x0C &&
                          vx::is_valid_utf8(der.substr(value_at + value->header, value->length));
        if (primitive && !utf8) copy[value_at] = 0x07;
      }
      attribute_at = attribute_end;
    }
    rdn_at = rdn_end;
  }
}

const EVP_MD* row_digest(MitmCaAlgorithm algorithm) {
  return algorithm == MitmCaAlgorithm::EcdsaP384Sha384 ? EVP_sha384() : EVP_sha256();
}

}  // namespace

std::string_view mitm_ca_error_text(MitmCaError error) {
  switch (error) {
    case Error::InvalidArgument: return "invalid certificate argument";
    case Error::UnsupportedAlgorithm: return "unsupported certificate algorithm";
    case Error::UnsupportedCertificate: return "unsupported certificate";
    case Error::InvalidCertificate: return "invalid certificate";
    case Error::InvalidPrivateKey: return "invalid private key";
    case Error::CertificateKeyMismatch: return "certificate and private key do not match";
    case Error::CryptographicFailure: return "cryptographic operation failed";
  }
  return "cryptographic operation failed";
}

std::int64_t ticks_from_unix_seconds(std::int64_t seconds) { return seconds * kTicksPerSecond + kUnixEpochTicks; }

std::int64_t current_time_ticks() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 + kUnixEpochTicks;
}

bool is_clean_subject_text(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes || trim_white(text).size() != text.size()) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = vx::decode_utf8_at(text, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

vx::Result<MitmCaSummary, MitmCaError> check_mitm_ca(std::string_view certificate_pem,
                                                     std::string_view private_key_pem, std::int64_t now_ticks) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  std::size_t begins = 0;
  for (std::size_t at = certificate_pem.find(kBegin); at != std::string_view::npos;
       at = certificate_pem.find(kBegin, at + kBegin.size())) {
    ++begins;
  }
  if (begins != 1) return Error::UnsupportedCertificate;
  if (certificate_pem.size() > static_cast<std::size_t>(INT32_MAX) ||
      private_key_pem.size() > static_cast<std::size_t>(INT32_MAX)) {
    return Error::InvalidArgument;
  }
  auto sections = read_pem_sections(certificate_pem);
  if (!sections) return Error::InvalidCertificate;
  const PemSection* section = nullptr;
  for (const auto& s : *sections) {
    if (s.label != "CERTIFICATE") continue;
    if (section != nullptr) return Error::UnsupportedCertificate;
    section = &s;
  }
  if (section == nullptr) return Error::InvalidCertificate;

  // The names are compared and the signature checked on the bytes as given;
  // the parser is handed a copy whose unsupported name values are marked.
  const std::string_view der = section->der;
  auto layout = certificate_layout(der);
  if (!layout) return Error::InvalidCertificate;
  std::string parsed_der = section->der;
  mark_unsupported_name_values(parsed_der, der, layout->issuer);
  mark_unsupported_name_values(parsed_der, der, layout->subject);
  const auto* p = reinterpret_cast<const unsigned char*>(parsed_der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(parsed_der.size())));
  ERR_clear_error();
  if (!cert || p != reinterpret_cast<const unsigned char*>(parsed_der.data()) + parsed_der.size()) {
    return Error::InvalidCertificate;
  }

  if (layout->issuer != layout->subject) return Error::UnsupportedCertificate;

  EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
  ERR_clear_error();
  if (public_key == nullptr) return Error::UnsupportedAlgorithm;
  auto algorithm = select_algorithm(cert.get(), public_key);
  if (!algorithm) return Error::UnsupportedAlgorithm;

  const X509_ALGOR* outer = nullptr;
  X509_get0_signature(nullptr, &outer, cert.get());
  if (outer == nullptr || X509_ALGOR_cmp(X509_get0_tbs_sigalg(cert.get()), outer) != 0) {
    return Error::InvalidCertificate;
  }
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert.get());
  // A signature is whole bytes: a bit string with bits left over is none.
  if (signature == nullptr || (signature->flags & 0x07) != 0) return Error::InvalidCertificate;
  std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> verifier(EVP_MD_CTX_new());
  if (!verifier) return Error::CryptographicFailure;
  int verified = EVP_DigestVerifyInit(verifier.get(), nullptr, row_digest(*algorithm), nullptr, public_key);
  if (verified == 1) {
    verified = EVP_DigestVerify(verifier.get(), ASN1_STRING_get0_data(signature),
                                static_cast<std::size_t>(ASN1_STRING_length(signature)),
                                reinterpret_cast<const unsigned char*>(layout->to_be_signed.data()),
                                layout->to_be_signed.size());
  }
  ERR_clear_error();
  if (verified != 1) return Error::InvalidCertificate;

  if (!extensions_allowed(cert.get())) return Error::UnsupportedCertificate;

  BioPtr key_bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  if (!key_bio) return Error::CryptographicFailure;
  PkeyPtr private_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, refuse_pass_phrase, nullptr));
  ERR_clear_error();
  if (!private_key) return Error::InvalidPrivateKey;
  // The raw public keys compare byte for byte: a certificate that holds its
  // point compressed does not name the key pair's uncompressed one.
  std::optional<std::string> key_public = signs_as(private_key.get(), *algorithm)
                                              ? raw_public_key(private_key.get())
                                              : std::nullopt;
  ERR_clear_error();
  if (!key_public || *key_public != certificate_public_key(cert.get())) return Error::CertificateKeyMismatch;

  VX_ASSIGN_OR_RETURN(CaSubject subject, read_ca_subject(X509_get_subject_name(cert.get())));

  auto window = ca_validity_window(cert.get());
  if (!window || !(window->not_before <= now_ticks && now_ticks < window->not_after)) return Error::InvalidCertificate;

  MitmCaSummary summary;
  summary.algorithm = *algorithm;
  summary.subject = std::move(subject);
  summary.not_before = window->not_before;
  summary.not_after = window->not_after;
  BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (!serial) return Error::CryptographicFailure;
  std::string magnitude(static_cast<std::size_t>(BN_num_bytes(serial.get())), '\0');
  BN_bn2bin(serial.get(), reinterpret_cast<unsigned char*>(magnitude.data()));
  summary.serial_hex = vx::hex_encode(magnitude);
  summary.certificate_der = section->der;
  summary.fingerprint_sha256_hex = vx::sha256_hex(section->der);
  summary.certificate_pem = std::string(trim_white(certificate_pem)) + "\n";
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), private_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error::CryptographicFailure;
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  summary.private_key_pem = crlf(std::string_view(data, static_cast<std::size_t>(len)));
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  return summary;
}

}  // namespace vx::compiler
