// A time stamp moves the time at which a signer's chain is judged into the past, when an
// expired or since replaced certificate was still valid. Anyone holding such a key could
// attach a stamp of their own, so a stamp counts only when it is genuine: its signature
// holds, it covers this signer's signature, and its signer chains at the stamp's time to a
// root the platform trusts, for time stamping.
#include "Lumetra/AuthenticodePolicy.h"
#include "Lumetra/Logger.h"
#include "Der.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace Lumetra {
namespace internal {

namespace {

// Encoding types used by every decode, message and store call in this file.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Compared with each unsigned attribute identifier to find the RFC 3161 token form of a stamp.
const char kRfc3161TimeStamp[] = "1.3.6.1.4.1.311.3.3.1";
// A DER-encoded identifier used as the content type in front of the wrapped signature that
// WrapCounterSignature builds.
const BYTE kDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

// Owns one message handle and closes it on destruction; OpenMessage replaces the handle it holds.
struct MessageHolder {
    HCRYPTMSG message = nullptr;
    ~MessageHolder()
    {
        if (message != nullptr)
            CryptMsgClose(message);
    }
};

// Owns one certificate store handle and closes it on destruction.
struct StoreHolder {
    HCERTSTORE store = nullptr;
    ~StoreHolder()
    {
        if (store != nullptr)
            CertCloseStore(store, 0);
    }
};

// Same two-call read as in the script code, but it also reports GetLastError through error for the
// log message.
bool ReadMessageParam(HCRYPTMSG message, DWORD type, DWORD index, std::vector<BYTE>& data, DWORD* error)
{
    DWORD size = 0;
    if (!CryptMsgGetParam(message, type, index, nullptr, &size)) {
        *error = GetLastError();
        return false;
    }
    data.assign(size, 0);
    if (size != 0 && !CryptMsgGetParam(message, type, index, data.data(), &size)) {
        *error = GetLastError();
        return false;
    }
    data.resize(size);
    return true;
}

// least: the size of the structure that the caller reads.
bool DecodeObject(LPCSTR structType, const BYTE* encoded, DWORD encodedSize, size_t least,
                  std::vector<BYTE>& decoded, DWORD* error)
{
    // least guards the caller's reinterpret_cast: a decoded result smaller than the structure
    // gives ERROR_INVALID_DATA instead of a read past the buffer.
    DWORD size = 0;
    if (!CryptDecodeObject(kEncoding, structType, encoded, encodedSize, 0, nullptr, &size)) {
        *error = GetLastError();
        return false;
    }
    decoded.assign(size, 0);
    if (!CryptDecodeObject(kEncoding, structType, encoded, encodedSize, 0, decoded.data(), &size)) {
        *error = GetLastError();
        return false;
    }
    if (size < least) {
        *error = ERROR_INVALID_DATA;
        return false;
    }
    return true;
}

// Any earlier message is closed first, so one holder can be reused in a loop without leaking. The
// whole encoding is passed in a single final update.
bool OpenMessage(const BYTE* encoded, DWORD size, MessageHolder* holder, DWORD* error)
{
    if (holder->message != nullptr)
        CryptMsgClose(holder->message);
    holder->message = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
    if (holder->message != nullptr && CryptMsgUpdate(holder->message, encoded, size, TRUE))
        return true;
    *error = GetLastError();
    return false;
}

// Two ASCII digits give 0 to 99, and anything else gives -1. The caller must supply two readable
// bytes.
int TwoDigits(const BYTE* text)
{
    if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
        return -1;
    return (text[0] - '0') * 10 + (text[1] - '0');
}

// Signing-time attribute (a 15-byte UTCTime) of a signer information.
DWORD SigningTimeFromSigner(const CMSG_SIGNER_INFO& signer, FILETIME* time)
{
    // Uses the first signing-time attribute whose value has 15 bytes: tag, length, then twelve
    // digits YYMMDDHHMMSS, with the last byte left unchecked. When no such attribute exists, it
    // returns 0 and leaves time as the caller set it.
    for (DWORD a = 0; a < signer.AuthAttrs.cAttr; ++a) {
        const CRYPT_ATTRIBUTE& attribute = signer.AuthAttrs.rgAttr[a];
        if (attribute.pszObjId == nullptr || strcmp(attribute.pszObjId, szOID_RSA_signingTime) != 0)
            continue;
        if (attribute.cValue == 0 || attribute.rgValue == nullptr || attribute.rgValue[0].cbData != 15 ||
            attribute.rgValue[0].pbData == nullptr)
            continue;
        const BYTE* digits = attribute.rgValue[0].pbData + 2;
        int parts[6];
        for (int i = 0; i < 6; ++i) {
            parts[i] = TwoDigits(digits + i * 2);
            if (parts[i] < 0)
                return ERROR_INVALID_PARAMETER;
        }
        SYSTEMTIME system = {};
        // A two-digit year below 70 gets 2000 added, otherwise 1900: 69 becomes 2069 and 70
        // becomes 1970.
        system.wYear = static_cast<WORD>(parts[0] < 70 ? parts[0] + 2000 : parts[0] + 1900);
        system.wMonth = static_cast<WORD>(parts[1]);
        system.wDay = static_cast<WORD>(parts[2]);
        system.wHour = static_cast<WORD>(parts[3]);
        system.wMinute = static_cast<WORD>(parts[4]);
        system.wSecond = static_cast<WORD>(parts[5]);
        // SystemTimeToFileTime refuses out-of-range fields such as month 13 or hour 25. The time
        // is then zeroed, and the returned error is never 0.
        if (!SystemTimeToFileTime(&system, time)) {
            const DWORD error = GetLastError();
            *time = FILETIME{};
            return error != 0 ? error : ERROR_INVALID_PARAMETER;
        }
        return 0;
    }
    return 0;
}

// The stamp's signature as the platform checks a message signer, plus what some platforms
// leave out of that check: the signed message digest must be the digest of the content.
const wchar_t* CheckStampSignature(HCRYPTMSG stamp, PCCERT_CONTEXT certificate, const CMSG_SIGNER_INFO& stampSigner,
                                   const BYTE* content, size_t size, const wchar_t* digestMismatch, DWORD* error)
{
    // Verifies the signer with the certificate's public key, then checks the digest; the result is
    // null only when both pass.
    if (!CryptMsgControl(stamp, 0, CMSG_CTRL_VERIFY_SIGNATURE, certificate->pCertInfo)) {
        *error = GetLastError();
        return L"its signature does not verify";
    }
    return MessageDigestMatches(stampSigner, content, size) ? nullptr : digestMismatch;
}

// A counter-signature as the one signer of a message whose content is the signature that it
// counter-signs: a form that the platform's message verification can check.
bool WrapCounterSignature(const CRYPT_ATTR_BLOB& counter, const CRYPT_DATA_BLOB& signature,
                          std::vector<BYTE>* message)
{
    // The counter-signature value is a DER SignerInfo: version, signer identifier, digest
    // algorithm and so on. Its third field is copied into the digestAlgorithms set of the message
    // being built.
    const std::vector<BYTE> signer(counter.pbData, counter.pbData + counter.cbData);
    Element whole;
    std::vector<Element> fields;
    if (!ReadElement(signer, 0, signer.size(), &whole) || whole.tag != 0x30 || whole.end != signer.size() ||
        !ReadChildren(signer, whole, &fields) || fields.size() < 3 || fields[2].tag != 0x30)
        return false;
    std::vector<BYTE> digestAlgorithm;
    AppendRange(digestAlgorithm, signer, fields[2].start, fields[2].end);
    // The content is the content type followed by a [0]-tagged OCTET STRING holding the
    // counter-signed signature bytes. Those are the bytes that the counter-signature's message
    // digest covers.
    std::vector<BYTE> content(kDataOid, kDataOid + sizeof(kDataOid));
    const std::vector<BYTE> data =
        Wrap(0xA0, Wrap(0x04, std::vector<BYTE>(signature.pbData, signature.pbData + signature.cbData)));
    content.insert(content.end(), data.begin(), data.end());
    // SignedData body: version INTEGER 1, then the digestAlgorithms set, the encapsulated content
    // and a signerInfos set holding the counter-signer.
    std::vector<BYTE> body = {0x02, 0x01, 0x01};
    for (const std::vector<BYTE>& part : {Wrap(0x31, digestAlgorithm), Wrap(0x30, content), Wrap(0x31, signer)})
        body.insert(body.end(), part.begin(), part.end());
    // Outer ContentInfo: kSignedDataOid followed by the SignedData sequence in a [0] tag.
    std::vector<BYTE> outer(kSignedDataOid, kSignedDataOid + sizeof(kSignedDataOid));
    const std::vector<BYTE> explicitBody = Wrap(0xA0, Wrap(0x30, body));
    outer.insert(outer.end(), explicitBody.begin(), explicitBody.end());
    *message = Wrap(0x30, outer);
    return true;
}

const wchar_t* CheckCounterSignature(HCRYPTMSG message, DWORD signerIndex, const CRYPT_ATTR_BLOB& counter,
                                     const CMSG_SIGNER_INFO& counterSigner, PCCERT_CONTEXT certificate,
                                     const CRYPT_DATA_BLOB& signature, DWORD* error)
{
    // The platform's counter-signature check needs the outer signer in its encoded form.
    std::vector<BYTE> encodedSigner;
    if (!ReadMessageParam(message, CMSG_ENCODED_SIGNER, signerIndex, encodedSigner, error))
        return L"the signer cannot be read";
    // The last error is cleared so that a failure which sets no error reads as 0 and goes to the
    // fallback below.
    SetLastError(0);
    if (CryptMsgVerifyCountersignatureEncodedEx(0, kEncoding, encodedSigner.data(),
                                                static_cast<DWORD>(encodedSigner.size()), counter.pbData,
                                                counter.cbData, CMSG_VERIFY_SIGNER_CERT,
                                                const_cast<CERT_CONTEXT*>(certificate), 0, nullptr))
        return nullptr;
    *error = GetLastError();
    // A placeholder of the call fails without a reason.
    if (*error != 0 && *error != static_cast<DWORD>(E_NOTIMPL) && !IsMissingOnPlatform(*error))
        return L"its signature does not verify or it does not cover this signer's signature";
    // Fallback: the counter-signature is rebuilt as a message of its own and checked through the
    // message route, with the digest taken over the counter-signed signature.
    std::vector<BYTE> wrapped;
    MessageHolder stamp;
    if (!WrapCounterSignature(counter, signature, &wrapped))
        return L"it cannot be decoded";
    if (!OpenMessage(wrapped.data(), static_cast<DWORD>(wrapped.size()), &stamp, error))
        return L"it cannot be decoded";
    return CheckStampSignature(stamp.message, certificate, counterSigner, signature.pbData, signature.cbData,
                               L"it does not cover this signer's signature", error);
}

// The message imprint (digest algorithm and digest) of an RFC 3161 TSTInfo.
bool ReadImprint(const std::vector<BYTE>& info, std::string* algorithm, std::vector<BYTE>* digest, DWORD* error)
{
    // The platform decoder is tried first. Any failure other than a missing decoder refuses the
    // imprint.
    std::vector<BYTE> decoded;
    if (DecodeObject(TIMESTAMP_INFO, info.data(), static_cast<DWORD>(info.size()), sizeof(CRYPT_TIMESTAMP_INFO),
                     decoded, error)) {
        const auto* stamp = reinterpret_cast<const CRYPT_TIMESTAMP_INFO*>(decoded.data());
        if (!IsReadableOid(stamp->HashAlgorithm.pszObjId) || !IsReadableBlob(stamp->HashedMessage))
            return false;
        *algorithm = stamp->HashAlgorithm.pszObjId;
        digest->assign(stamp->HashedMessage.pbData, stamp->HashedMessage.pbData + stamp->HashedMessage.cbData);
        return true;
    }
    if (!IsMissingOnPlatform(*error))
        return false;
    *error = 0;
    // Where the platform has no decoder for it: TSTInfo ::= SEQUENCE { version, policy,
    // messageImprint SEQUENCE { hashAlgorithm SEQUENCE { OID, ... }, hashedMessage OCTET STRING }, ... }
    Element whole;
    // In TSTInfo, fields[2] is messageImprint. imprint[0] is the algorithm sequence and imprint[1]
    // the OCTET STRING; only the algorithm's OID is decoded.
    std::vector<Element> fields, imprint, algorithmParts;
    if (!ReadElement(info, 0, info.size(), &whole) || whole.tag != 0x30 || !ReadChildren(info, whole, &fields) ||
        fields.size() < 3 || fields[2].tag != 0x30 || !ReadChildren(info, fields[2], &imprint) ||
        imprint.size() != 2 || imprint[0].tag != 0x30 || imprint[1].tag != 0x04 ||
        !ReadChildren(info, imprint[0], &algorithmParts) || algorithmParts.empty() || algorithmParts[0].tag != 0x06)
        return false;
    std::vector<BYTE> oid;
    if (!DecodeObject(X509_OBJECT_IDENTIFIER, info.data() + algorithmParts[0].start,
                      static_cast<DWORD>(algorithmParts[0].end - algorithmParts[0].start), sizeof(LPSTR), oid,
                      error))
        return false;
    // An empty identifier (06 00) decodes to a null pointer on some platforms.
    const LPSTR name = *reinterpret_cast<const LPSTR*>(oid.data());
    if (!IsReadableOid(name))
        return false;
    *algorithm = name;
    // The digest is the value bytes of the OCTET STRING, from its content offset to its end.
    digest->assign(info.begin() + static_cast<std::ptrdiff_t>(imprint[1].content),
                   info.begin() + static_cast<std::ptrdiff_t>(imprint[1].end));
    return true;
}

const wchar_t* CheckToken(HCRYPTMSG token, const CMSG_SIGNER_INFO& tokenSigner, PCCERT_CONTEXT certificate,
                          const CRYPT_DATA_BLOB& signature, DWORD* error)
{
    std::vector<BYTE> type;
    std::vector<BYTE> content;
    if (!ReadMessageParam(token, CMSG_INNER_CONTENT_TYPE_PARAM, 0, type, error) ||
        !ReadMessageParam(token, CMSG_CONTENT_PARAM, 0, content, error))
        return L"it cannot be read";
    type.push_back(0);
    // The token's inner content must be time-stamp information.
    if (strcmp(reinterpret_cast<const char*>(type.data()), szOID_TIMESTAMP_TOKEN) != 0)
        return L"it holds no time-stamp information";
    // Some platforms hand the information out still wrapped in its OCTET STRING.
    Element wrapper;
    // The content is unwrapped only when one OCTET STRING spans all of it.
    if (!content.empty() && content[0] == 0x04 && ReadElement(content, 0, content.size(), &wrapper) &&
        wrapper.end == content.size())
        content.erase(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(wrapper.content));
    if (const wchar_t* reason = CheckStampSignature(token, certificate, tokenSigner, content.data(), content.size(),
                                                    L"its signature does not cover its content", error))
        return reason;
    std::string algorithm;
    std::vector<BYTE> imprint;
    std::vector<BYTE> computed;
    if (!ReadImprint(content, &algorithm, &imprint, error))
        return L"its time-stamp information cannot be decoded";
    // The imprint must be the digest of this signer's encrypted hash, computed with the algorithm
    // the imprint itself names.
    if (!ComputeDigest(algorithm.c_str(), signature.pbData, signature.cbData, &computed) || computed != imprint)
        return L"it does not cover this signer's signature";
    return nullptr;
}

const wchar_t* CheckStampChain(PCCERT_CONTEXT certificate, HCERTSTORE store, FILETIME time, DWORD* error)
{
    // The chain is built at the stamp's time for time-stamp signing. Cache-only retrieval means no
    // URL is fetched.
    PCCERT_CHAIN_CONTEXT chain = GetChainForUsage(certificate, &time, store, szOID_PKIX_KP_TIMESTAMP_SIGNING,
                                                  CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL);
    if (chain == nullptr) {
        *error = GetLastError();
        return L"its signer's chain cannot be built";
    }
    *error = chain->TrustStatus.dwErrorStatus;
    CertFreeCertificateChain(chain);
    return *error == 0 ? nullptr : L"its signer does not chain at its time to a trusted root for time stamping";
}

// Why the stamp of signer signerIndex is not genuine, or null when it is. token: the opened
// RFC 3161 token, else null for a counter-signature (stampValue).
const wchar_t* CheckStamp(HCRYPTMSG message, DWORD signerIndex, const CRYPT_ATTR_BLOB& stampValue, HCRYPTMSG token,
                          const CMSG_SIGNER_INFO& stampSigner, FILETIME time, DWORD* error)
{
    std::vector<BYTE> signerData;
    if (!ReadMessageParam(message, CMSG_SIGNER_INFO_PARAM, signerIndex, signerData, error) ||
        !IsReadableSigner(signerData.data(), signerData.size()))
        return L"the signer cannot be read";
    // signature refers into signerData, which lives until this function returns.
    const CRYPT_DATA_BLOB& signature = reinterpret_cast<const CMSG_SIGNER_INFO*>(signerData.data())->EncryptedHash;

    StoreHolder certificates;
    // For a token, the stamp signer's certificate is looked up among the token's own certificates;
    // for a counter-signature, among those of the outer message.
    certificates.store = CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, token != nullptr ? token : message);
    CERT_INFO wanted = {};
    wanted.Issuer = stampSigner.Issuer;
    wanted.SerialNumber = stampSigner.SerialNumber;
    std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> certificate(
        certificates.store != nullptr ? CertGetSubjectCertificateFromStore(certificates.store, kEncoding, &wanted)
                                      : nullptr,
        &CertFreeCertificateContext);
    if (!certificate) {
        *error = GetLastError();
        return L"its signer's certificate is not in the signature";
    }
    const wchar_t* reason =
        token != nullptr ? CheckToken(token, stampSigner, certificate.get(), signature, error)
                         : CheckCounterSignature(message, signerIndex, stampValue, stampSigner, certificate.get(),
                                                 signature, error);
    // The chain is checked only after the stamp's signature and coverage pass.
    return reason != nullptr ? reason : CheckStampChain(certificate.get(), certificates.store, time, error);
}

} // namespace

// Sets signingTime only for a genuine stamp of a form allowed by forms. The return is 0 when there
// is no stamp, when it cannot be read, or when it is not genuine. Read and decode failures of the
// stamp's attribute return their error code.
DWORD GetSignerSigningTime(HCRYPTMSG message, DWORD signerIndex, FILETIME* signingTime, DWORD forms)
{
    if (message == nullptr || signingTime == nullptr)
        return ERROR_INVALID_PARAMETER;
    *signingTime = FILETIME{};

    std::vector<BYTE> attributeData;
    DWORD error = 0;
    // Missing unsigned attributes mean there is no stamp, which is not an error.
    if (!ReadMessageParam(message, CMSG_SIGNER_UNAUTH_ATTR_PARAM, signerIndex, attributeData, &error))
        return error == static_cast<DWORD>(CRYPT_E_ATTRIBUTES_MISSING) ? 0 : error;
    // Some platforms report "no attributes" as an empty answer instead of an error.
    if (attributeData.size() < sizeof(CRYPT_ATTRIBUTES))
        return 0;
    const auto* attributes = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attributeData.data());
    if (!IsReadableArray(attributes->cAttr, attributes->rgAttr))
        return 0;

    std::vector<BYTE> signerData;
    const CRYPT_ATTR_BLOB* value = nullptr;
    MessageHolder token;
    // Stops at the first attribute of an allowed form whose signer was read; within it, the first
    // non-empty value is used.
    for (DWORD a = 0; a < attributes->cAttr && signerData.empty(); ++a) {
        const CRYPT_ATTRIBUTE& attribute = attributes->rgAttr[a];
        if (attribute.pszObjId == nullptr || !IsReadableArray(attribute.cValue, attribute.rgValue))
            continue;
        const bool counterSignature =
            (forms & kCounterSignatureStamp) != 0 && strcmp(attribute.pszObjId, szOID_RSA_counterSign) == 0;
        const bool timeStampToken =
            (forms & kTimeStampToken) != 0 && strcmp(attribute.pszObjId, kRfc3161TimeStamp) == 0;
        if (!counterSignature && !timeStampToken)
            continue;
        value = nullptr;
        for (DWORD v = 0; v < attribute.cValue; ++v) {
            if (attribute.rgValue[v].cbData != 0) {
                value = &attribute.rgValue[v];
                break;
            }
        }
        if (value == nullptr || value->pbData == nullptr)
            continue;
        // A counter-signature value is itself a SignerInfo. A token is opened as a message, and
        // its signer 0 is the stamp signer.
        if (counterSignature) {
            if (!DecodeObject(PKCS7_SIGNER_INFO, value->pbData, value->cbData, 0, signerData, &error))
                return error;
        } else if (!OpenMessage(value->pbData, value->cbData, &token, &error) ||
                   !ReadMessageParam(token.message, CMSG_SIGNER_INFO_PARAM, 0, signerData, &error)) {
            return error;
        }
    }
    // A stamp whose signer cannot be read is one that cannot be judged: it does not count.
    if (!IsReadableSigner(signerData.data(), signerData.size()))
        return 0;
    const auto& stampSigner = *reinterpret_cast<const CMSG_SIGNER_INFO*>(signerData.data());
    FILETIME time = {};
    error = SigningTimeFromSigner(stampSigner, &time);
    // An attribute with no usable signing time leaves signingTime at zero.
    if (error != 0 || (time.dwLowDateTime == 0 && time.dwHighDateTime == 0))
        return error;

    // A rejected stamp is logged with its reason and error. The function then returns 0 with a
    // zero time, so the caller judges the chain at the current time.
    if (const wchar_t* reason = CheckStamp(message, signerIndex, *value, token.message, stampSigner, time, &error)) {
        CLogger::Log(2, L"Logging\\internal_logging", L"Lumetra::internal::GetSignerSigningTime", __LINE__,
                     L"Time stamp of signer %lu ignored, its chain is judged at the current time: %s (0x%08X)",
                     signerIndex, reason, error);
        return 0;
    }
    *signingTime = time;
    return 0;
}

} // namespace internal
} // namespace Lumetra
