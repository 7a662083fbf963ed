/*
 * Wraps the platform's trust and chain calls so that every signature check gets one answer on
 * every platform. WinVerifyTrustFile and CloseWinVerifyTrustState share CallWinVerifyTrust, which
 * passes a state handle in and back out, so the state a verify call opens can later be closed.
 * VerifyPrimarySignerChain rebuilds the primary signer's chain after the file check has passed.
 * The time-stamp policy check asks the platform's policy first and falls back to the Authenticode
 * policy only when the platform reports the time-stamp policy as missing.
 */
#include "Lumetra/AuthenticodePolicy.h"

#include <softpub.h>
#include <wintrust.h>

namespace Lumetra {
namespace internal {

// Only these three codes mean that the platform lacks a policy, decoder or call; any other failure
// is passed on as a real error.
bool IsMissingOnPlatform(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED;
}

bool IsReadableSigner(const BYTE* decoded, size_t size)
{
    // A buffer smaller than the structure cannot hold its fixed fields, so reading them would run
    // past the decoded bytes.
    if (decoded == nullptr || size < sizeof(CMSG_SIGNER_INFO))
        return false;
    const auto& signer = *reinterpret_cast<const CMSG_SIGNER_INFO*>(decoded);
    return IsReadableBlob(signer.Issuer) && IsReadableBlob(signer.SerialNumber) &&
           IsReadableBlob(signer.EncryptedHash) && IsReadableArray(signer.AuthAttrs.cAttr, signer.AuthAttrs.rgAttr) &&
           IsReadableArray(signer.UnauthAttrs.cAttr, signer.UnauthAttrs.rgAttr);
}

namespace {

LONG CallWinVerifyTrust(const wchar_t* path, DWORD stateAction, DWORD providerFlags, HANDLE* state)
{
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = path;
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = stateAction;
    data.dwProvFlags = providerFlags;
    // The caller's state goes in so that a close action refers to the state an earlier verify call
    // returned.
    if (state) data.hWVTStateData = *state;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // Copying the state back hands the caller the handle that a WTD_STATEACTION_VERIFY call
    // opened.
    if (state) *state = data.hWVTStateData;
    return result;
}

} // namespace

PCCERT_CHAIN_CONTEXT GetChainForUsage(PCCERT_CONTEXT certificate, const FILETIME* time, HCERTSTORE store,
                                      const char* usage, DWORD flags)
{
    LPSTR usages[] = {const_cast<LPSTR>(usage)};
    CERT_CHAIN_PARA para = {};
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // The time is copied only so that a pointer to it can be passed; a null time stays null, and
    // the chain is then judged at the current time.
    FILETIME at = time != nullptr ? *time : FILETIME{};
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, certificate, time != nullptr ? &at : nullptr, store, &para, flags, nullptr,
                                 &chain))
        return nullptr;
    return chain;
}

LONG WinVerifyTrustFile(const wchar_t* path, DWORD stateAction, DWORD providerFlags, HANDLE* state)
{
    // Cleared first so that a new verify starts with no earlier state.
    if (state) *state = nullptr;
    return CallWinVerifyTrust(path, stateAction, providerFlags, state);
}

LONG VerifyPrimarySignerChain(const wchar_t* path)
{
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    // Only an embedded binary PKCS #7 signature is accepted; a file that cannot be opened this way
    // counts as unsigned.
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &message, nullptr))
        return TRUST_E_NOSIGNATURE;
    LONG result = TRUST_E_NOSIGNATURE;
    PCCERT_CONTEXT certificate = nullptr;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    DWORD size = 0;
    // The first call only asks for the size, and anything smaller than CERT_INFO cannot be read as
    // one.
    if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size) && size >= sizeof(CERT_INFO)) {
        std::vector<BYTE> info(size);
        auto* wanted = reinterpret_cast<PCERT_INFO>(info.data());
        // Issuer and serial must be readable before the store lookup uses them to find signer 0's
        // certificate.
        if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size) &&
            size >= sizeof(CERT_INFO) && IsReadableBlob(wanted->Issuer) && IsReadableBlob(wanted->SerialNumber))
            certificate = CertGetSubjectCertificateFromStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                             wanted);
    }
    if (certificate) {
        CERT_CHAIN_PARA para = {};
        para.cbSize = sizeof(para);
        // The chain is built at the current time, with the signature's own certificates as the
        // additional store and no usage requested.
        if (CertGetCertificateChain(nullptr, certificate, nullptr, store, &para, 0, nullptr, &chain)) {
            const DWORD tolerated = CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED |
                                    CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
            // Example: NOT_TIME_VALID | UNTRUSTED_ROOT masks down to UNTRUSTED_ROOT and gives
            // CERT_E_UNTRUSTEDROOT. NOT_TIME_VALID alone gives 0. Any other remaining bit gives
            // CERT_E_CHAINING.
            const DWORD errors = chain->TrustStatus.dwErrorStatus & ~tolerated;
            result = errors == 0 ? 0
                     : (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) ? CERT_E_UNTRUSTEDROOT
                                                                : CERT_E_CHAINING;
            CertFreeCertificateChain(chain);
        }
        CertFreeCertificateContext(certificate);
    }
    // Once the query has succeeded, the store and the message are both closed, whether or not a
    // certificate or chain was found.
    CertCloseStore(store, 0);
    CryptMsgClose(message);
    return result;
}

void CloseWinVerifyTrustState(const wchar_t* path, HANDLE& state)
{
    // A null state means no verify call opened anything, so no close call is made.
    if (state == nullptr) return;
    CallWinVerifyTrust(path, WTD_STATEACTION_CLOSE, 0, &state);
    // Cleared so that a second close of the same handle does nothing.
    state = nullptr;
}

bool VerifyAuthenticodeTimestampPolicyWith(ChainPolicyFunction platformPolicy, PCCERT_CHAIN_CONTEXT chain,
                                           DWORD* policyError)
{
    // The check refuses rather than evaluates when the function, the chain or the output pointer
    // is null.
    if (platformPolicy == nullptr || chain == nullptr || policyError == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *policyError = 0;

    CERT_CHAIN_POLICY_PARA para = {};
    para.cbSize = sizeof(para);
    CERT_CHAIN_POLICY_STATUS status = {};
    status.cbSize = sizeof(status);
    // Cleared so that a failure which sets no error is not read as a leftover missing-platform
    // code.
    SetLastError(0);
    if (platformPolicy(CERT_CHAIN_POLICY_AUTHENTICODE_TS, chain, &para, &status)) {
        *policyError = status.dwError;
        return true;
    }
    const DWORD error = GetLastError();
    // Only a missing policy leads to the fallback; any other failure is returned with its own last
    // error restored.
    if (!IsMissingOnPlatform(error)) {
        SetLastError(error);
        return false;
    }

    // The time-stamp policy adds nothing to the Authenticode policy but the chain checks
    // themselves, so on a chain built without any error the Authenticode policy gives its answer.
    CERT_CHAIN_POLICY_PARA fallbackPara = {};
    // Fresh structures are used so that nothing from the failed first call carries over.
    fallbackPara.cbSize = sizeof(fallbackPara);
    CERT_CHAIN_POLICY_STATUS fallbackStatus = {};
    fallbackStatus.cbSize = sizeof(fallbackStatus);
    if (!platformPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain, &fallbackPara, &fallbackStatus))
        return false;
    *policyError = fallbackStatus.dwError;
    // Some platforms pass an incomplete chain here; a chain with errors never passes.
    if (chain->TrustStatus.dwErrorStatus != 0 && *policyError == 0)
        *policyError = static_cast<DWORD>(CERT_E_CHAINING);
    return true;
}

bool VerifyAuthenticodeTimestampPolicy(PCCERT_CHAIN_CONTEXT chain, DWORD* policyError)
{
    // The production entry point binds the platform's own policy function.
    return VerifyAuthenticodeTimestampPolicyWith(&CertVerifyCertificateChainPolicy, chain, policyError);
}

} // namespace internal
} // namespace Lumetra
