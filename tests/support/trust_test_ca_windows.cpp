// trust-test-ca.exe CA.pem: puts a test's own CA into the machine's Root
// store, where Windows keeps the authorities it trusts, so that a program
// that trusts the system's store (as tavrin-bot.exe does) trusts the CA as
// it would one that came with Windows. For tests in a Wine prefix of their
// own; never run it on a Windows of a person's.
//
// trust-test-ca.exe --check SERVER.pem HOST: what the system's chain engine
// says of a server's certificate for that host name, as Schannel asks it on
// Windows: the chain's error status (none once it ends at a trusted root)
// and the SSL policy's error for the name, "chain 0x... policy 0x...",
// status 0 when both are none. (Schannel under Wine takes any certificate,
// so the program alone cannot show what the store decides.)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>
#include <wincrypt.h>

namespace {

// The DER bytes of the first certificate of a PEM file, or none.
std::optional<std::vector<BYTE>> der_of(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(in), {}};
    DWORD size = 0;
    if (pem.empty() || !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                             nullptr, &size, nullptr, nullptr)) {
        std::fprintf(stderr, "trust-test-ca: %s holds no PEM certificate\n", path);
        return std::nullopt;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
    der.resize(size);
    return der;
}

int trust(const char* ca_file)
{
    const auto der = der_of(ca_file);
    if (!der)
        return 1;
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!root) {
        std::fprintf(stderr, "trust-test-ca: the machine's Root store cannot be opened (%lu)\n", GetLastError());
        return 1;
    }
    const BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der->data(),
                                                        static_cast<DWORD>(der->size()),
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    const DWORD why = GetLastError();
    CertCloseStore(root, 0);
    if (!added) {
        std::fprintf(stderr, "trust-test-ca: the certificate was not added (%lu)\n", why);
        return 1;
    }
    return 0;
}

int check(const char* server_file, const char* host)
{
    const auto der = der_of(server_file);
    if (!der)
        return 2;
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, der->data(), static_cast<DWORD>(der->size()));
    if (!cert) {
        std::fprintf(stderr, "trust-test-ca: %s is no certificate (%lu)\n", server_file, GetLastError());
        return 2;
    }
    LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0, nullptr, &chain)) {
        std::fprintf(stderr, "trust-test-ca: no chain for %s (%lu)\n", server_file, GetLastError());
        CertFreeCertificateContext(cert);
        return 2;
    }
    std::wstring name(host, host + std::strlen(host));  // host names are ASCII
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    const BOOL asked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
    const DWORD chain_errors = chain->TrustStatus.dwErrorStatus;
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(cert);
    if (!asked) {
        std::fprintf(stderr, "trust-test-ca: the SSL policy was not checked (%lu)\n", GetLastError());
        return 2;
    }
    // Both: Windows' SSL policy refuses a chain that ends at no trusted root,
    // Wine's reports only the name and leaves that in the chain's status.
    std::printf("chain 0x%08lx policy 0x%08lx\n", static_cast<unsigned long>(chain_errors),
                static_cast<unsigned long>(status.dwError));
    return chain_errors == 0 && status.dwError == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2)
        return trust(argv[1]);
    if (argc == 4 && std::strcmp(argv[1], "--check") == 0)
        return check(argv[2], argv[3]);
    std::fprintf(stderr, "usage: trust-test-ca CA.pem | trust-test-ca --check SERVER.pem HOST\n");
    return 2;
}
