/*
 * Generates a throwaway P-256 certificate authority and a server certificate that it signs, then
 * writes both certificates and the server's private key as PEM files. new_key makes each key.
 * new_cert builds and signs a certificate, adding its extensions through add_extension. write
 * stores one PEM block per file. Any OpenSSL step that fails goes through check, which throws
 * std::runtime_error, so a caller gets either all three paths or an exception.
 */
#include "tests/support/test_certificates.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tavrin::testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("making the test certificates: ") + what);
}

Key new_key()
{
    Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "a key");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer and subject are set here so that the "hash" subject key identifier and the
    // "keyid" authority key identifier can be worked out from them.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "an extension");
    check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
    X509_EXTENSION_free(ext);
}

// A certificate of `key` for `common_name`, signed by `issuer_key` under
// `issuer` (itself when none).
Cert new_cert(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
              bool authority, const std::vector<std::string>& names)
{
    Cert cert(X509_new(), &X509_free);
    check(cert != nullptr, "a certificate");
    X509* x = cert.get();
    // Version 2 is the zero-based code for X.509 v3, which the extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from an hour ago until two days (172800 seconds) ahead, so a check made at once, or on
    // a clock a little behind, passes.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 2 * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tavrin tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    // A self-signed certificate is its own signer, so the CA's extensions are worked out against
    // itself.
    X509* signer = issuer ? issuer : x;
    add_extension(x, signer, NID_subject_key_identifier, "hash");
    if (authority) {
        add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // "keyid" copies the subject key identifier that the CA certificate got when it was made.
        add_extension(x, signer, NID_authority_key_identifier, "keyid");
        add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(x, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(x, signer, NID_ext_key_usage, "serverAuth");
        std::string alt;
        // For names {"a.test", "b.test"} this builds "DNS:a.test,DNS:b.test".
        for (const std::string& n : names)
            alt += (alt.empty() ? "DNS:" : ",DNS:") + n;
        add_extension(x, signer, NID_subject_alt_name, alt);
    }
    check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "signing");
    return cert;
}

void write(const std::string& path, const std::function<int(FILE*)>& out)
{
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "w"), &std::fclose);
    check(f != nullptr, "opening a file");
    check(out(f.get()) == 1, "writing a file");
}

}  // namespace

TestCertificates make_test_certificates(const std::string& folder, const std::vector<std::string>& host_names)
{
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "Tavrin test CA", 1, nullptr, ca_key.get(), true, {});
    Key key = new_key();
    // Serial 2 keeps the server certificate apart from the CA's serial 1. Its common name is the
    // first host name, or "localhost" when no names are given.
    Cert cert = new_cert(key.get(), host_names.empty() ? "localhost" : host_names.front(), 2, ca.get(),
                         ca_key.get(), false, host_names);
    TestCertificates out{folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
    write(out.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
    write(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
    // The key is written unencrypted, with no cipher and no passphrase.
    write(out.key_file,
          [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    return out;
}

}  // namespace tavrin::testing
