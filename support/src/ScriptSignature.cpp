// Signed script text: the signature travels as base64 in "// SIG // " comment lines after the
// text it signs. The signed indirect data carries the digest of that text as UTF-16LE.
#include "Lumetra/AuthenticodePolicy.h"

#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>
#include <string>
#include <vector>

namespace Lumetra {
namespace internal {

namespace {

// Each line inside the signature block must start with this prefix; the rest of the line is taken
// as base64.
const char kLinePrefix[] = "// SIG // ";
const char kBlockBegin[] = "// SIG // Begin signature block";
const char kBlockEnd[] = "// SIG // End signature block";
// Encoding types passed to every decode, verification and certificate lookup in this file.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Cap on the script size read from disk (16 MiB); it also keeps every later cast of a size to
// DWORD or int in range.
constexpr DWORD kMaxScriptSize = 16 * 1024 * 1024;

// Two-call pattern: a null buffer asks for the size, and the second call fills the buffer. The
// final resize trims to the size the second call reported, which may be smaller. A parameter of
// size zero succeeds with an empty vector.
bool ReadMessageParam(HCRYPTMSG message, DWORD type, DWORD index, std::vector<BYTE>& data)
{
    DWORD size = 0;
    if (!CryptMsgGetParam(message, type, index, nullptr, &size))
        return false;
    data.assign(size, 0);
    if (size != 0 && !CryptMsgGetParam(message, type, index, data.data(), &size))
        return false;
    data.resize(size);
    return true;
}

// The OID is mapped to a CryptoAPI algorithm id, and anything that is not a hash is refused (an
// unknown OID maps to 0). A verify-only context is enough because no key is used. HP_HASHSIZE is
// read first so the digest buffer has the exact length. The hash and the context are released on
// every path once the context has been acquired.
bool Hash(const char* algorithmOid, const BYTE* data, size_t size, std::vector<BYTE>& digest)
{
    const ALG_ID algorithm = CertOIDToAlgId(algorithmOid);
    if (algorithm == 0 || GET_ALG_CLASS(algorithm) != ALG_CLASS_HASH)
        return false;
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        return false;
    HCRYPTHASH hash = 0;
    bool ok = CryptCreateHash(provider, algorithm, 0, 0, &hash) != 0;
    if (ok)
        ok = CryptHashData(hash, data, static_cast<DWORD>(size), 0) != 0;
    DWORD length = 0;
    DWORD lengthSize = sizeof(length);
    if (ok)
        ok = CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&length), &lengthSize, 0) != 0;
    if (ok) {
        digest.assign(length, 0);
        ok = CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &length, 0) != 0;
    }
    if (hash != 0)
        CryptDestroyHash(hash);
    CryptReleaseContext(provider, 0);
    return ok;
}

// An empty expected value never matches, so a stored empty digest is refused even when the
// computed digest is also empty.
bool Equal(const std::vector<BYTE>& a, const BYTE* b, size_t size)
{
    return a.size() == size && size != 0 && memcmp(a.data(), b, size) == 0;
}

// The value bytes of a DER element (what an Authenticode message digest covers), or empty.
bool DerValue(const std::vector<BYTE>& element, size_t* offset)
{
    // Reads the tag byte and the length that follows it, and requires the value to end exactly at
    // the end of the element. Example: 04 03 AA BB CC gives length 3 at position 2, and 2 + 3 ==
    // 5, so the offset is 2. With the long form 04 81 80 plus 128 bytes, count is 1, length is
    // 0x80 and the offset is 3. The indefinite form (0x80), lengths of more than four bytes and
    // trailing bytes are all refused.
    if (element.size() < 2)
        return false;
    size_t pos = 1;
    size_t length = element[pos++];
    if (length & 0x80) {
        const size_t count = length & 0x7F;
        if (count == 0 || count > 4 || pos + count > element.size())
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | element[pos++];
    }
    if (pos + length != element.size())
        return false;
    *offset = pos;
    return true;
}

// The signed attribute "message digest" must commit to the content that is then trusted.
bool ContentMatchesMessageDigest(const CMSG_SIGNER_INFO& signer, const std::vector<BYTE>& content)
{
    // The digest is first tried over the value bytes alone, then over the whole encoded element.
    // Either covering is accepted, and both use the signer's hash algorithm.
    size_t valueOffset = 0;
    if (DerValue(content, &valueOffset) &&
        MessageDigestMatches(signer, content.data() + valueOffset, content.size() - valueOffset))
        return true;
    return MessageDigestMatches(signer, content.data(), content.size());
}

} // namespace

// All share modes are allowed, so a file that others hold open can still be read. An empty file
// succeeds with empty content. The read fails when the file is larger than maxSize or when the
// single ReadFile returns fewer bytes. Both calls here pass kMaxScriptSize, which keeps the DWORD
// cast in range.
bool ReadWholeFile(const wchar_t* path, LONGLONG maxSize, std::vector<BYTE>& content)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size = {};
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart <= maxSize;
    if (ok) {
        content.assign(static_cast<size_t>(size.QuadPart), 0);
        DWORD read = 0;
        ok = content.empty() ||
             (ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &read, nullptr) &&
              read == content.size());
    }
    CloseHandle(file);
    return ok;
}

bool SplitSignedScript(const std::vector<BYTE>& file, std::vector<BYTE>* signedText, std::vector<BYTE>* signature)
{
    // The string is built from an iterator range, so embedded zero bytes are kept and find sees
    // the whole file.
    const std::string text(file.begin(), file.end());
    const std::string begin = std::string("\r\n") + kBlockBegin + "\r\n";
    // Only the first occurrence counts. blockStart is the position of the CRLF in front of the
    // begin line, so the signed text stops just before that CRLF. For example, "abc\r\n// SIG //
    // Begin signature block\r\n" gives blockStart 3 and signed text "abc".
    const size_t blockStart = text.find(begin);
    if (blockStart == std::string::npos)
        return false;

    std::string base64;
    size_t pos = blockStart + begin.size();
    bool ended = false;
    // Walks CRLF-separated lines up to the end marker. A last line without a CRLF runs to the end
    // of the text, and pos then steps past the size, which ends the loop.
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        if (line == kBlockEnd) {
            ended = true;
            break;
        }
        // A single line without the prefix makes the whole script count as unsigned.
        if (line.compare(0, strlen(kLinePrefix), kLinePrefix) != 0)
            return false;
        // Only base64 may stand in the block: anything else (a lone line feed above all) would
        // be skipped by the decoder but read by the list's own parser as unsigned values.
        const std::string payload = line.substr(strlen(kLinePrefix));
        if (payload.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
            std::string::npos)
            return false;
        base64 += payload;
    }
    // A block with no end marker, or with no payload at all, is not a signature.
    if (!ended || base64.empty())
        return false;
    // Nothing may follow the block: text there would be read but not signed.
    if (pos < text.size() && text.find_first_not_of("\r\n", pos) != std::string::npos)
        return false;

    // The first call only sizes the output; a decoded size of zero is refused.
    DWORD size = 0;
    if (!CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64, nullptr, &size,
                              nullptr, nullptr) ||
        size == 0)
        return false;
    std::vector<BYTE> decoded(size);
    if (!CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64, decoded.data(),
                              &size, nullptr, nullptr))
        return false;
    decoded.resize(size);
    // Both outputs are optional. The decoded signature is handed over by swap, without a copy.
    if (signedText != nullptr)
        signedText->assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(blockStart));
    if (signature != nullptr)
        signature->swap(decoded);
    return true;
}

// On success the message and store come from CryptQueryObject, and the caller must close them with
// CryptMsgClose and CertCloseStore. Both outputs are set to null before any check, so a failure
// leaves nothing to close. Only binary PKCS#7 signed data is accepted.
bool OpenScriptSignature(const wchar_t* path, HCRYPTMSG* message, HCERTSTORE* store)
{
    if (message == nullptr || store == nullptr)
        return false;
    *message = nullptr;
    *store = nullptr;
    if (path == nullptr || path[0] == L'\0')
        return false;
    // Allocation failures inside the block are turned into false.
    try {
        std::vector<BYTE> file;
        std::vector<BYTE> signature;
        if (!ReadWholeFile(path, kMaxScriptSize, file) || !SplitSignedScript(file, nullptr, &signature))
            return false;
        CRYPT_DATA_BLOB blob = {static_cast<DWORD>(signature.size()), signature.data()};
        DWORD encoding = 0;
        DWORD contentType = 0;
        DWORD formatType = 0;
        if (!CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                              CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, store, message,
                              nullptr)) {
            *message = nullptr;
            *store = nullptr;
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Returns 0 when signer signerIndex verifies. It returns TRUST_E_BAD_DIGEST when the signature or
// the message digest fails, and TRUST_E_NOSIGNATURE otherwise. The certificate is looked up in the
// given store by issuer and serial number.
LONG VerifySignerSignature(HCRYPTMSG message, HCERTSTORE store, DWORD signerIndex)
{
    if (message == nullptr || store == nullptr)
        return TRUST_E_NOSIGNATURE;
    try {
        std::vector<BYTE> signerData;
        if (!ReadMessageParam(message, CMSG_SIGNER_INFO_PARAM, signerIndex, signerData) ||
            !IsReadableSigner(signerData.data(), signerData.size()))
            return TRUST_E_NOSIGNATURE;
        // signer points into signerData, which lives until the end of the try block, so it is
        // still valid for the digest check below.
        const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(signerData.data());
        CERT_INFO info = {};
        info.Issuer = signer->Issuer;
        info.SerialNumber = signer->SerialNumber;
        PCCERT_CONTEXT certificate = CertGetSubjectCertificateFromStore(store, kEncoding, &info);
        if (certificate == nullptr)
            return TRUST_E_NOSIGNATURE;
        // By index: another signer may name the same certificate.
        CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para = {};
        para.cbSize = sizeof(para);
        para.dwSignerIndex = signerIndex;
        para.dwSignerType = CMSG_VERIFY_SIGNER_CERT;
        para.pvSigner = const_cast<CERT_CONTEXT*>(certificate);
        const bool signatureOk = CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para) != 0;
        // The certificate is freed as soon as the signature check is done; nothing later needs it.
        CertFreeCertificateContext(certificate);
        if (!signatureOk)
            return TRUST_E_BAD_DIGEST;

        // The signature check covers the signed attributes. Comparing their message digest with
        // this content is what ties the signature to the content.
        std::vector<BYTE> content;
        if (!ReadMessageParam(message, CMSG_CONTENT_PARAM, 0, content) || content.empty())
            return TRUST_E_NOSIGNATURE;
        return ContentMatchesMessageDigest(*signer, content) ? 0 : TRUST_E_BAD_DIGEST;
    } catch (...) {
        return TRUST_E_NOSIGNATURE;
    }
}

// The inner content type must be Authenticode indirect data, and only signer 0 is verified.
// digestOf then computes the subject's digest with the algorithm named inside the signed indirect
// data. That digest must equal the one stored there.
LONG VerifyIndirectDataDigest(HCRYPTMSG message, HCERTSTORE store, const SubjectDigestFunction& digestOf)
{
    if (message == nullptr || store == nullptr)
        return TRUST_E_NOSIGNATURE;
    try {
        std::vector<BYTE> innerType;
        if (!ReadMessageParam(message, CMSG_INNER_CONTENT_TYPE_PARAM, 0, innerType))
            return TRUST_E_NOSIGNATURE;
        // A terminating zero is appended so strcmp cannot read past the buffer.
        innerType.push_back(0);
        if (strcmp(reinterpret_cast<const char*>(innerType.data()), SPC_INDIRECT_DATA_OBJID) != 0)
            return TRUST_E_NOSIGNATURE;
        const LONG signerVerdict = VerifySignerSignature(message, store, 0);
        if (signerVerdict != 0)
            return signerVerdict;

        std::vector<BYTE> content;
        if (!ReadMessageParam(message, CMSG_CONTENT_PARAM, 0, content) || content.empty())
            return TRUST_E_NOSIGNATURE;

        DWORD size = 0;
        if (!CryptDecodeObject(kEncoding, SPC_INDIRECT_DATA_CONTENT_STRUCT, content.data(),
                               static_cast<DWORD>(content.size()), 0, nullptr, &size))
            return TRUST_E_NOSIGNATURE;
        // The size check guards the cast to SPC_INDIRECT_DATA_CONTENT below.
        std::vector<BYTE> indirectData(size);
        if (!CryptDecodeObject(kEncoding, SPC_INDIRECT_DATA_CONTENT_STRUCT, content.data(),
                               static_cast<DWORD>(content.size()), 0, indirectData.data(), &size) ||
            size < sizeof(SPC_INDIRECT_DATA_CONTENT))
            return TRUST_E_NOSIGNATURE;
        const auto* indirect = reinterpret_cast<const SPC_INDIRECT_DATA_CONTENT*>(indirectData.data());

        std::vector<BYTE> digest;
        // A failure to compute the subject digest is reported as a bad digest, not as a missing
        // signature.
        if (!IsReadableOid(indirect->DigestAlgorithm.pszObjId) || !IsReadableBlob(indirect->Digest) ||
            !digestOf(indirect->DigestAlgorithm.pszObjId, &digest))
            return TRUST_E_BAD_DIGEST;
        return Equal(digest, indirect->Digest.pbData, indirect->Digest.cbData) ? 0 : TRUST_E_BAD_DIGEST;
    } catch (...) {
        return TRUST_E_NOSIGNATURE;
    }
}

// Uses the first messageDigest signed attribute that has exactly one value. That value is a DER
// OCTET STRING, decoded into a CRYPT_DATA_BLOB whose bytes lie inside decoded. It is compared with
// the content hashed by the signer's own hash algorithm.
bool MessageDigestMatches(const CMSG_SIGNER_INFO& signer, const BYTE* content, size_t contentSize)
{
    const CRYPT_ATTR_BLOB* digestValue = nullptr;
    for (DWORD a = 0; a < signer.AuthAttrs.cAttr && signer.AuthAttrs.rgAttr != nullptr; ++a) {
        const CRYPT_ATTRIBUTE& attribute = signer.AuthAttrs.rgAttr[a];
        if (attribute.pszObjId != nullptr && strcmp(attribute.pszObjId, szOID_RSA_messageDigest) == 0 &&
            attribute.cValue == 1 && attribute.rgValue != nullptr) {
            digestValue = &attribute.rgValue[0];
            break;
        }
    }
    if (digestValue == nullptr || !IsReadableBlob(*digestValue) || !IsReadableOid(signer.HashAlgorithm.pszObjId))
        return false;
    DWORD size = 0;
    if (!CryptDecodeObject(kEncoding, X509_OCTET_STRING, digestValue->pbData, digestValue->cbData, 0, nullptr,
                           &size))
        return false;
    std::vector<BYTE> decoded(size);
    if (!CryptDecodeObject(kEncoding, X509_OCTET_STRING, digestValue->pbData, digestValue->cbData, 0,
                           decoded.data(), &size) ||
        size < sizeof(CRYPT_DATA_BLOB))
        return false;
    const auto* expected = reinterpret_cast<const CRYPT_DATA_BLOB*>(decoded.data());
    std::vector<BYTE> computed;
    return IsReadableBlob(*expected) && Hash(signer.HashAlgorithm.pszObjId, content, contentSize, computed) &&
           Equal(computed, expected->pbData, expected->cbData);
}

// A null algorithm or a null output is refused before any hashing.
bool ComputeDigest(const char* algorithmOid, const BYTE* data, size_t size, std::vector<BYTE>* digest)
{
    return digest != nullptr && algorithmOid != nullptr && Hash(algorithmOid, data, size, *digest);
}

// The file is read again here, so the digest covers the text that is on disk now, in front of its
// signature block. Invalid UTF-8 gives TRUST_E_BAD_DIGEST; all other verdicts come from
// VerifyIndirectDataDigest.
LONG VerifyScriptIntegrity(const wchar_t* path, HCRYPTMSG message, HCERTSTORE store)
{
    if (path == nullptr)
        return TRUST_E_NOSIGNATURE;
    try {
        std::vector<BYTE> file;
        std::vector<BYTE> signedText;
        if (!ReadWholeFile(path, kMaxScriptSize, file) || !SplitSignedScript(file, &signedText, nullptr))
            return TRUST_E_NOSIGNATURE;
        // The script text is signed as UTF-16LE.
        std::wstring wide;
        // With empty signed text, wide stays empty and the digest is taken over zero bytes.
        if (!signedText.empty()) {
            // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail. Without it, bad bytes would be
            // replaced by U+FFFD and a different text would be hashed.
            const int chars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                                  reinterpret_cast<const char*>(signedText.data()),
                                                  static_cast<int>(signedText.size()), nullptr, 0);
            if (chars <= 0)
                return TRUST_E_BAD_DIGEST;
            wide.assign(static_cast<size_t>(chars), L'\0');
            MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(signedText.data()),
                                static_cast<int>(signedText.size()), &wide[0], chars);
        }
        // The lambda holds wide by reference. VerifyIndirectDataDigest calls it before returning,
        // while wide is still alive.
        return VerifyIndirectDataDigest(message, store, [&wide](const char* algorithm, std::vector<BYTE>* digest) {
            return ComputeDigest(algorithm, reinterpret_cast<const BYTE*>(wide.data()), wide.size() * sizeof(wchar_t),
                                 digest);
        });
    } catch (...) {
        return TRUST_E_NOSIGNATURE;
    }
}

} // namespace internal
} // namespace Lumetra
