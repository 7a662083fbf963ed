/*
 * Decides whether a file on disk is trusted code, and loads a DLL's interface only after that DLL
 * passes the same checks. CheckFileTrust goes to the single CTrustVerifier. The verifier first
 * asks a validation interface, which it obtains through NotComDllGetInterface, and otherwise
 * checks the file's Authenticode signers against built-in publisher names, root thumbprints and
 * refused serials, or against a trusted list when that list is newer or already loaded.
 * VerifyAuthenticodePublisher opens the signature, either whole or as one message per signer.
 * CheckSigner accepts a signer only when its serial, name, chain, root, time-stamp policy and file
 * integrity all pass. NotComDllGetInterface holds and verifies a DLL from the install folder or
 * from beside the calling module, then loads it by its verified path.
 */
#include "Lumetra/CodeTrust.h"
#include "Lumetra/WideFormat.h"

#include "Lumetra/AuthenticodePolicy.h"
#include "Lumetra/FileHold.h"
#include "Lumetra/TrustedList.h"
#include "TelvanaTrustData.h"

#include <psapi.h>
#include <shlwapi.h>
#include <softpub.h>
#include <wintrust.h>

#include <cstdarg>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace Lumetra {

namespace {

// The key under HKEY_LOCAL_MACHINE from which the install folders and the platform core version
// are read.
const wchar_t kHalvarKey[] = L"Software\\Orvane\\Halvar";
// The most modules GetModuleOfAddress looks at; any modules beyond this count are not searched.
constexpr DWORD kMaxModules = 4096;
constexpr DWORD kPathChars = MAX_PATH;

// Versions from 15.4 on are told apart by major * 100 + minor; older or unreadable ones count
// as the oldest supported core.
constexpr DWORD kOldestPlatformCore = 1504;
// Example: a version of "15.7" gives 1507 and the current request flags, while 1504 gives the
// legacy ones.
constexpr DWORD kFirstCurrentPlatformCore = 1505;

// The code-signing extended key usage; every signer's chain is built for this usage.
const char kCodeSigningUsage[] = "1.3.6.1.5.5.7.3.3";
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A null-terminated list, because InNameList walks it until it reaches a null entry.
const wchar_t* const kBuiltInOrg[] = {TelvanaTrustData::kPublisherNames[0], TelvanaTrustData::kPublisherNames[1],
                                      nullptr};
// Not null-terminated: its length travels alongside it as kBuiltInShaCount.
const BYTE* const kBuiltInSha[] = {TelvanaTrustData::kRootThumbprints[0], TelvanaTrustData::kRootThumbprints[1],
                                   TelvanaTrustData::kRootThumbprints[2], TelvanaTrustData::kRootThumbprints[3]};
constexpr DWORD kBuiltInShaCount = sizeof(kBuiltInSha) / sizeof(kBuiltInSha[0]);
// Holds only its terminator, so the built-in data refuses no serial.
const wchar_t* const kBuiltInSer[] = {nullptr};

// Debug output only; if formatting fails, the line is dropped without notice.
void DebugLine(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    std::wstring text;
    if (FormatWideV(text, format, args) == ERROR_SUCCESS) OutputDebugStringW(text.c_str());
    va_end(args);
}

REGSAM HalvarKeyAccess()
{
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    // The 64-bit view flag is refused by Windows 2000.
    if (GetVersionExW(&info) && info.dwMajorVersion == 5 && info.dwMinorVersion == 0)
        return KEY_READ;
    return KEY_READ | KEY_WOW64_64KEY;
}

// Returns null on any open failure, and callers treat that as having no installation data.
HKEY OpenHalvarKey()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHalvarKey, 0, HalvarKeyAccess(), &key) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

// Besides success, these results still let a DLL load: security settings, an expired certificate
// or a failed revocation check.
bool IsAcceptedLoaderVerdict(LONG result)
{
    return result == 0 || result == CRYPT_E_SECURITY_SETTINGS || result == CERT_E_EXPIRED ||
           result == CERT_E_REVOCATION_FAILURE;
}

// Full name of a module, growing the buffer once.
DWORD ModuleFileName(HMODULE module, std::wstring& name)
{
    // Starts at MAX_PATH characters. A full buffer (length equal to its size) is taken as a cut
    // name, so the buffer grows fourfold and the call is tried once more. Names of up to 4 *
    // MAX_PATH - 1 characters fit.
    std::vector<wchar_t> buffer(kPathChars);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return GetLastError() != 0 ? GetLastError() : ERROR_INVALID_FUNCTION;
        if (length < buffer.size()) {
            name.assign(buffer.data(), length);
            return 0;
        }
        buffer.resize(buffer.size() * 4);
    }
    return ERROR_NOT_ENOUGH_MEMORY;
}

// Owns what CryptQueryObject opens, so that both are closed on every exit from
// VerifyAuthenticodePublisher.
struct CryptMessage {
    HCRYPTMSG message = nullptr;
    HCERTSTORE store = nullptr;
    ~CryptMessage()
    {
        if (store != nullptr)
            CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
        if (message != nullptr)
            CryptMsgClose(message);
    }
};

std::wstring SerialText(const CRYPT_INTEGER_BLOB& serial)
{
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring text;
    text.reserve(serial.cbData * 2);
    // The blob holds the integer least significant byte first.
    for (DWORD i = serial.cbData; i-- > 0;) {
        text.push_back(kHex[serial.pbData[i] >> 4]);
        text.push_back(kHex[serial.pbData[i] & 0x0F]);
    }
    return text;
}

// Case-insensitive match against a null-terminated list; a null list matches nothing.
bool InNameList(TrustNameList list, const wchar_t* text)
{
    if (list == nullptr)
        return false;
    for (; *list != nullptr; ++list) {
        if (_wcsicmp(*list, text) == 0)
            return true;
    }
    return false;
}

// 0 when the certificate's display name is one of the accepted names.
DWORD CheckSignerName(PCCERT_CONTEXT certificate, TrustNameList org)
{
    // A null list puts no restriction on the name.
    if (org == nullptr)
        return 0;
    const DWORD chars = CertGetNameStringW(certificate, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    // The counted size includes the terminator, so a count of 1 or less means an empty name, which
    // is refused.
    if (chars <= 1)
        return static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    std::unique_ptr<wchar_t[]> name(new (std::nothrow) wchar_t[chars]);
    if (!name)
        return static_cast<DWORD>(E_OUTOFMEMORY);
    if (CertGetNameStringW(certificate, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name.get(), chars) <= 1 ||
        name[0] == L'\0')
        return static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    return InNameList(org, name.get()) ? 0 : static_cast<DWORD>(TRUST_E_SUBJECT_NOT_TRUSTED);
}

// Root test on one chain context: 1 match, 0 no match, -1 a root without a readable hash.
int ContextHasAcceptedRoot(PCCERT_CHAIN_CONTEXT context, TrustThumbprintList sha, DWORD shaCount)
{
    // A context whose chain array cannot be read is treated like an unreadable root.
    if (!internal::IsReadableArray(context->cChain, context->rgpChain))
        return -1;
    for (DWORD c = 0; c < context->cChain; ++c) {
        PCERT_SIMPLE_CHAIN simple = context->rgpChain[c];
        // Empty simple chains are skipped rather than failing the context.
        if (simple == nullptr || simple->cElement == 0)
            continue;
        PCCERT_CONTEXT root = internal::ChainRoot(simple);
        BYTE hash[20];
        DWORD size = sizeof(hash);
        // The root is compared by its 20-byte SHA-1 hash. A root whose hash cannot be read makes
        // the whole context -1 rather than just skipping that root.
        if (root == nullptr || !CertGetCertificateContextProperty(root, CERT_HASH_PROP_ID, hash, &size) ||
            size != sizeof(hash))
            return -1;
        for (DWORD s = 0; s < shaCount; ++s) {
            // Null entries in the thumbprint list are skipped.
            if (sha[s] != nullptr && memcmp(sha[s], hash, sizeof(hash)) == 0)
                return 1;
        }
    }
    return 0;
}

// A context counts only when it is itself valid: a lower-quality one may end at an accepted
// root only through a certificate whose signature does not hold, which anyone can add to the
// signature's certificate set.
bool ValidContextHasAcceptedRoot(PCCERT_CHAIN_CONTEXT context, TrustThumbprintList sha, DWORD shaCount)
{
    // Both -1 and 0 count as no accepted root.
    return context != nullptr && context->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR &&
           ContextHasAcceptedRoot(context, sha, shaCount) == 1;
}

bool ChainHasAcceptedRoot(PCCERT_CHAIN_CONTEXT chain, TrustThumbprintList sha, DWORD shaCount)
{
    // With no thumbprints given, any root is accepted.
    if (sha == nullptr || shaCount == 0)
        return true;
    if (ValidContextHasAcceptedRoot(chain, sha, shaCount))
        return true;
    // Lower-quality contexts are looked at only while their array is readable, and each one counts
    // only when it has no error.
    for (DWORD i = 0; i < chain->cLowerQualityChainContext && chain->rgpLowerQualityChainContext != nullptr; ++i) {
        if (ValidContextHasAcceptedRoot(chain->rgpLowerQualityChainContext[i], sha, shaCount))
            return true;
    }
    return false;
}

enum class SignerVerdict { Passed, Refused, Abort };

// wholeMessage false: the message holds only this signer, taken out of a signature that the
// platform could not open; the platform's file check cannot read that signature either.
SignerVerdict CheckSigner(const wchar_t* path, HCRYPTMSG message, HCERTSTORE store, DWORD index, TrustNameList org,
                          TrustThumbprintList sha, DWORD shaCount, TrustNameList ser, bool wholeMessage = true)
{
    DWORD size = 0;
    // The first call only sizes the signer information; a signer index that cannot be read refuses
    // this signer only.
    if (!CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, index, nullptr, &size) || size == 0)
        return SignerVerdict::Refused;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]);
    if (!buffer)
        return SignerVerdict::Abort;
    if (!CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, index, buffer.get(), &size) ||
        !internal::IsReadableSigner(buffer.get(), size))
        return SignerVerdict::Refused;
    const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.get());

    CERT_INFO certificateInfo = {};
    // The store lookup matches on issuer and serial, so only these two fields are set.
    certificateInfo.Issuer = signer->Issuer;
    certificateInfo.SerialNumber = signer->SerialNumber;

    // A refused serial is matched as the hex text SerialText produces.
    if (InNameList(ser, SerialText(signer->SerialNumber).c_str()))
        return SignerVerdict::Refused;

    PCCERT_CONTEXT certificate = CertGetSubjectCertificateFromStore(store, kEncoding, &certificateInfo);
    if (certificate == nullptr)
        return SignerVerdict::Refused;
    std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> certificateGuard(
        certificate, &CertFreeCertificateContext);

    if (CheckSignerName(certificate, org) != 0)
        return SignerVerdict::Refused;

    FILETIME signingTime = {};
    // A stamp that cannot be read refuses the signer. A time left at zero means there is no
    // genuine stamp, and the chain is then judged at the current time.
    if (internal::GetSignerSigningTime(message, index, &signingTime) != 0)
        return SignerVerdict::Refused;
    const bool haveTime = signingTime.dwLowDateTime != 0 || signingTime.dwHighDateTime != 0;

    PCCERT_CHAIN_CONTEXT chain =
        internal::GetChainForUsage(certificate, haveTime ? &signingTime : nullptr, store, kCodeSigningUsage,
                                   CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS);
    if (chain == nullptr)
        return SignerVerdict::Refused;
    std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> chainGuard(
        chain, &CertFreeCertificateChain);

    // The main chain must be free of errors, whichever context supplies the accepted root.
    if (chain->TrustStatus.dwErrorStatus != 0)
        return SignerVerdict::Refused;
    if (!ChainHasAcceptedRoot(chain, sha, shaCount))
        return SignerVerdict::Refused;

    DWORD policyError = 0;
    // The signer is refused when the policy cannot be evaluated, as well as when the policy fails.
    if (!internal::VerifyAuthenticodeTimestampPolicy(chain, &policyError) || policyError != 0)
        return SignerVerdict::Refused;

    // The file check is asked only for integrity and uses no revocation check, because this
    // function has already judged the chain.
    const DWORD flags = WTD_NO_POLICY_USAGE_FLAG | WTD_REVOCATION_CHECK_NONE | WTD_HASH_ONLY_FLAG |
                        WTD_CACHE_ONLY_URL_RETRIEVAL;
    // A per-signer message cannot be read by the platform's file check, so the PE image digest
    // check replaces it.
    if (wholeMessage ? internal::WinVerifyTrustFile(path, WTD_STATEACTION_IGNORE, flags) != 0
                     : internal::VerifyPeImageIntegrity(path, message, store) != 0)
        return SignerVerdict::Refused;
    // The platform's file check verifies the primary signer only: every other signer's own
    // signature must hold over the content it shares with the primary one.
    if (wholeMessage && internal::VerifySignerSignature(message, store, index) != 0)
        return SignerVerdict::Refused;
    return SignerVerdict::Passed;
}

} // namespace

// Null or empty paths are refused before the verifier is created.
DWORD CheckFileTrust(const wchar_t* path)
{
    if (path == nullptr || path[0] == L'\0')
        return ERROR_INVALID_PARAMETER;
    // Creating the verifier allocates; nothing may leave this boundary as an exception.
    try {
        return CTrustVerifier::Instance().CheckFile(path);
    } catch (...) {
        // Any exception denies access rather than escaping to the caller.
        return ERROR_ACCESS_DENIED;
    }
}

DWORD CheckCallerModuleTrust(const void* address)
{
    wchar_t path[kPathChars] = {};
    // The return value is not needed: every failure leaves the zeroed buffer empty, and an empty
    // buffer is refused below.
    GetModuleOfAddress(address, path);
    if (path[0] == L'\0')
        return ERROR_INVALID_PARAMETER;
    return CheckFileTrust(path);
}

DWORD GetModuleOfAddress(const void* address, wchar_t* path)
{
    if (address == nullptr || path == nullptr)
        return ERROR_INVALID_PARAMETER;
    // Taken from the heap because 4096 handles are too large for the stack frame; an allocation
    // failure is reported as out of memory.
    std::unique_ptr<HMODULE[]> modules(new (std::nothrow) HMODULE[kMaxModules]);
    if (!modules)
        return ERROR_NOT_ENOUGH_MEMORY;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    if (process == nullptr)
        return GetLastError();
    DWORD needed = 0;
    if (!EnumProcessModules(process, modules.get(), kMaxModules * sizeof(HMODULE), &needed)) {
        const DWORD error = GetLastError();
        CloseHandle(process);
        return error;
    }
    // needed can exceed the buffer when more modules are loaded, so the count is clamped to what
    // the buffer holds.
    DWORD count = needed / sizeof(HMODULE);
    if (count > kMaxModules)
        count = kMaxModules;
    const auto target = reinterpret_cast<ULONG_PTR>(address);
    bool found = false;
    for (DWORD i = 0; i < count; ++i) {
        MODULEINFO info = {};
        if (!GetModuleInformation(process, modules[i], &info, sizeof(info)))
            continue;
        const auto base = reinterpret_cast<ULONG_PTR>(info.lpBaseOfDll);
        // Unsigned test: with base 0x10000 and size 0x2000, address 0x11FFF is inside and 0x12000
        // is outside. An address below the base wraps to a large value and fails the test.
        if (target >= base && target - base < info.SizeOfImage) {
            // The platform cuts a longer name to the room given and still reports success: a name
            // that does not fit is refused, as a cut one could name another file.
            wchar_t name[kPathChars + 1] = {};
            const DWORD length = GetModuleFileNameExW(process, modules[i], name, kPathChars + 1);
            // A length equal to kPathChars means the name filled the room it was given and may
            // have been cut. A shorter name plus its terminator fits in the caller's kPathChars
            // buffer.
            found = length != 0 && length < kPathChars;
            if (found)
                wcscpy(path, name);
            else
                path[0] = L'\0';
            break;
        }
    }
    CloseHandle(process);
    // An address in no module, or a name that was refused, gives access denied.
    return found ? 0 : ERROR_ACCESS_DENIED;
}

bool GetHalvarInstallDir(bool is32, const wchar_t* fileName, wchar_t* buffer, DWORD capacity)
{
    if (buffer == nullptr || capacity == 0)
        return false;
    HKEY key = OpenHalvarKey();
    if (key == nullptr)
        return false;
    // The registry reports and takes sizes in bytes, not characters.
    DWORD bytes = capacity * sizeof(wchar_t);
    const LONG result = RegQueryValueExW(key, is32 ? L"szInstallDir32" : L"szInstallDir64", nullptr, nullptr,
                                         reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS)
        return false;
    // Stored text need not carry its terminator.
    const DWORD chars = bytes / sizeof(wchar_t);
    // Example: with capacity 260 and 20 bytes read, chars is 10 and buffer[10] ends the text. A
    // full buffer is ended at its last slot instead.
    buffer[chars < capacity ? chars : capacity - 1] = L'\0';
    buffer[capacity - 1] = L'\0';
    size_t length = wcslen(buffer);
    // A backslash is added only when there is room for it and a terminator, and the file name is
    // cut to whatever room remains.
    if (length + 1 < capacity) {
        buffer[length++] = L'\\';
        buffer[length] = L'\0';
        if (fileName != nullptr && length + 1 < capacity)
            wcsncat(buffer, fileName, capacity - 1 - length);
    }
    return true;
}

CTrustVerifier& CTrustVerifier::Instance()
{
    // Created once on first use (a throwing construction is retried by the next caller) and never
    // destroyed: the outside interface is held to the end of the process.
    static CTrustVerifier* verifier = new CTrustVerifier();
    return *verifier;
}

// Without the registry key the constructor returns before reading the version or asking for the
// validation interface, so those members keep their initial values.
CTrustVerifier::CTrustVerifier()
{
    HKEY key = OpenHalvarKey();
    if (key == nullptr)
        return;
    m_platformCoreVersion = kOldestPlatformCore;
    wchar_t text[64] = {};
    DWORD bytes = 128;
    // 128 bytes is the 64 wide characters of text.
    if (RegGetValueW(key, nullptr, L"system_core_version", RRF_RT_REG_SZ, nullptr, text, &bytes) == ERROR_SUCCESS) {
        unsigned long major = 0;
        unsigned long minor = 0;
        // Example: "15.7" gives 1507. "15" alone scans one field, so minor becomes 0 and the
        // version stays 1504.
        if (swscanf(text, L"%lu.%lu", &major, &minor) < 2)
            minor = 0;
        if (major >= 15 && minor >= 4)
            m_platformCoreVersion = static_cast<DWORD>(major * 100 + minor);
    }
    RegCloseKey(key);
    void* validation = nullptr;
    // The result is not checked, because NotComDllGetInterface sets the output to null first and a
    // failure therefore leaves no interface.
    NotComDllGetInterface(L"Ovgate.dll", "KvlValidationControl", &validation, nullptr);
    m_validation = static_cast<IKvlValidationControl*>(validation);
}

DWORD CTrustVerifier::ValidationRequestFlags() const
{
    return m_platformCoreVersion < kFirstCurrentPlatformCore ? ValidationFlags::kRequestLegacy
                                                             : ValidationFlags::kRequestCurrent;
}

// Without an interface, no service check is possible, and the file falls through to the signature
// checks.
DWORD CTrustVerifier::AskValidationService(const wchar_t* path)
{
    if (m_validation == nullptr || path == nullptr)
        return ERROR_ACCESS_DENIED;
    ValidationRecord record = {};
    // The record starts zeroed, so a call that fills nothing reads as untrusted.
    m_validation->Validate(path, ValidationRequestFlags(), &record);
    const DWORD capability = m_platformCoreVersion < kFirstCurrentPlatformCore ? ValidationFlags::kCapabilityLegacy
                                                                               : ValidationFlags::kCapabilityCurrent;
    // Both the trusted status and the capability flag matching this core's version are required.
    if ((record.statusFlags & ValidationFlags::kStatusTrusted) != 0 && (record.capabilityFlags & capability) != 0)
        return 0;
    return ERROR_ACCESS_DENIED;
}

DWORD CTrustVerifier::CheckFile(const wchar_t* path)
{
    if (path == nullptr || path[0] == L'\0')
        return ERROR_INVALID_PARAMETER;
    if (AskValidationService(path) == 0)
        return 0;
    try {
        // Only 1 counts as trusted; 0 and any exception both lead to access denied.
        if (VerifyFileOrCabinet(path, kBuiltInTrustDataVersion, kBuiltInOrg, kBuiltInSha, kBuiltInShaCount,
                                kBuiltInSer) == 1)
            return 0;
    } catch (...) {
    }
    return ERROR_ACCESS_DENIED;
}

int VerifyFileOrCabinet(const wchar_t* path, DWORD dataVersion, TrustNameList org, TrustThumbprintList sha,
                        DWORD shaCount, TrustNameList ser)
{
    if (VerifyWithTrustedList(path, dataVersion, org, sha, shaCount, ser) == 1)
        return 1;
    // Only files with a .cab extension get a second try.
    if (path == nullptr || _wcsicmp(PathFindExtensionW(path), L".cab") != 0)
        return 0;
    CCabinet cabinet;
    // The list check is repeated only when the cabinet's trusted list could be extracted.
    if (!cabinet.ExtractTrustedList(path))
        return 0;
    return VerifyWithTrustedList(path, dataVersion, org, sha, shaCount, ser);
}

int VerifyWithTrustedList(const wchar_t* path, DWORD dataVersion, TrustNameList org, TrustThumbprintList sha,
                          DWORD shaCount, TrustNameList ser)
{
    CTrustedList& list = ProcessTrustedList();
    // An unloaded list has no arrays, which would mean "accept anything": every use of the
    // list's values below checks the loaded flag under the same shared lock.
    auto checkWithList = [&]() {
        CTrustedList::SharedLock lock(list);
        if (!list.LoadedUnlocked()) return 0;
        return VerifyAuthenticodePublisher(path, list.Organisations(), list.Thumbprints(), list.ThumbprintCount(),
                                           list.Serials());
    };

    // Once the list is loaded, its values replace the built-in ones. A failed check is retried
    // once, after a reload, only when the global refresh atom exists.
    if (list.IsLoaded()) {
        if (checkWithList() == 1)
            return 1;
        if (GlobalFindAtomW(CTrustedList::RefreshSignalName()) != 0 && list.Reload())
            return checkWithList();
        return 0;
    }

    // While no list is loaded the built-in data goes first; the list is then loaded and used only
    // when its version is newer than dataVersion.
    if (VerifyAuthenticodePublisher(path, org, sha, shaCount, ser) == 1)
        return 1;
    if (!list.LoadLocked())
        return 0;
    // The version is read under the shared lock because another thread may be reloading the list.
    list.LockShared();
    const bool newer = list.LoadedUnlocked() && list.Version() > dataVersion;
    list.UnlockShared();
    return newer ? checkWithList() : 0;
}

int VerifyAuthenticodePublisher(const wchar_t* path, TrustNameList org, TrustThumbprintList sha, DWORD shaCount,
                                TrustNameList ser)
{
    if (path == nullptr || path[0] == L'\0')
        return 0;
    CryptMessage signedFile;
    DWORD encoding = 0;
    DWORD contentType = 0;
    DWORD formatType = 0;
    // Only an embedded binary PKCS #7 signature is opened; any failure other than CRYPT_E_NO_MATCH
    // refuses the file outright.
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &signedFile.store,
                          &signedFile.message, nullptr)) {
        // Where the platform cannot open a signature of several signers (it finds no signed
        // object), each signer is checked in a message of its own, in the same order. As on a
        // platform that opens such files, the primary signer's signature must hold over the image.
        if (GetLastError() != static_cast<DWORD>(CRYPT_E_NO_MATCH))
            return 0;
        std::vector<internal::SignerMessage> perSigner;
        if (!internal::OpenSignaturePerSigner(path, &perSigner))
            return 0;
        internal::SignerMessagesCloser closer{perSigner};
        // The primary signer's digest over the image must hold before any signer is considered.
        if (perSigner.empty() ||
            internal::VerifyPeImageIntegrity(path, perSigner.front().message, perSigner.front().store) != 0)
            return 0;
        int result = 0;
        for (const internal::SignerMessage& signer : perSigner) {
            // Index 0 is used because each message holds one signer, and false selects the image
            // check over the platform's file check.
            const SignerVerdict verdict = CheckSigner(path, signer.message, signer.store, 0, org, sha, shaCount, ser, false);
            // The first verdict other than Refused decides, and Abort gives 0.
            if (verdict != SignerVerdict::Refused) {
                result = verdict == SignerVerdict::Passed ? 1 : 0;
                break;
            }
        }
        return result;
    }
    DWORD signerCount = 0;
    DWORD size = sizeof(signerCount);
    if (!CryptMsgGetParam(signedFile.message, CMSG_SIGNER_COUNT_PARAM, 0, &signerCount, &size))
        return 0;
    // Signers are tried in order: the first one that passes accepts the file, and Abort stops the
    // search.
    for (DWORD i = 0; i < signerCount; ++i) {
        switch (CheckSigner(path, signedFile.message, signedFile.store, i, org, sha, shaCount, ser)) {
        case SignerVerdict::Passed:
            return 1;
        case SignerVerdict::Abort:
            return 0;
        case SignerVerdict::Refused:
            break;
        }
    }
    return 0;
}

} // namespace Lumetra

DWORD NotComDllGetInterface(const wchar_t* dllName, const char* interfaceName, void** out, HMODULE module)
{
    // Cleared first so that every failure leaves a null interface.
    if (out != nullptr)
        *out = nullptr;
    if (dllName == nullptr || interfaceName == nullptr || out == nullptr)
        return ERROR_INVALID_PARAMETER;
    try {
        const size_t nameLength = wcslen(dllName);
        // Names of MAX_PATH characters or more are refused before any path is built.
        if (nameLength >= Lumetra::kPathChars)
            return ERROR_INVALID_PARAMETER;
        // Example: "C:x.dll" (colon second), "\\x.dll" or "ab" are used exactly as given and get
        // no fallback beside the module.
        const bool usedUnchanged = nameLength < 3 || dllName[0] == L'\\' || dllName[1] == L':';

        // Only the platform core's install folder and the folder beside the module are looked in:
        // never the current directory, which any folder a program is started from can supply.
        std::wstring candidate;
        wchar_t installed[Lumetra::kPathChars];
        if (usedUnchanged)
            candidate = dllName;
        else if (Lumetra::GetHalvarInstallDir(false, dllName, installed, Lumetra::kPathChars))
            candidate = installed;

        // The file verified is held until it is loaded, and both go by its own final path, as in
        // LoadTrustedLibrary: a hold that fails answers as the verification of a missing file would.
        Lumetra::CFileHold hold;
        std::wstring verified;
        HANDLE state = nullptr;
        // The verification state is closed on every road out, an exception's too.
        struct StateCloser {
            const std::wstring& path;
            HANDLE& state;
            ~StateCloser() { Lumetra::internal::CloseWinVerifyTrustState(path.c_str(), state); }
        } closer{verified, state};
        auto verifyHeld = [&]() -> LONG {
            // Hold resolves the file's final path into verified, and verification then runs on
            // that path.
            const DWORD held = hold.Hold(candidate.c_str(), verified);
            if (held != ERROR_SUCCESS) return static_cast<LONG>(held);
            return Lumetra::internal::WinVerifyTrustFile(verified.c_str(), WTD_STATEACTION_VERIFY,
                                                         WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL,
                                                         &state);
        };
        // An empty candidate is treated as a missing file, so the fallback beside the module is
        // tried.
        LONG verdict = candidate.empty() ? ERROR_FILE_NOT_FOUND : verifyHeld();
        const bool missing =
            verdict == ERROR_FILE_NOT_FOUND || verdict == ERROR_PATH_NOT_FOUND || verdict == CRYPT_E_FILE_ERROR;
        // The fallback applies only to plain names, never to paths the caller gave in full.
        if (missing && !usedUnchanged) {
            OutputDebugStringW(L"NotComDllGetInterface: DLL not found in install location, looking beside the module");
            std::wstring beside;
            const DWORD error = Lumetra::ModuleFileName(module, beside);
            if (error != 0)
                return error;
            const size_t slash = beside.find_last_of(L'\\');
            // Example: a module at C:\app\bin\tool.exe and the name x.dll give C:\app\bin\x.dll. A
            // module name without a backslash leaves just x.dll.
            beside = (slash == std::wstring::npos ? std::wstring() : beside.substr(0, slash + 1)) + dllName;
            // The first attempt's state is closed before the second verify reuses the same handle.
            Lumetra::internal::CloseWinVerifyTrustState(verified.c_str(), state);
            candidate = beside;
            verdict = verifyHeld();
        }
        // Where the platform's verdict covers only the signature's integrity, the chain decides.
        if (verdict == 0)
            verdict = Lumetra::internal::VerifyPrimarySignerChain(verified.c_str());
        // Its answers decide every trust check: it must come from the maker, as its own DLL does.
        if (Lumetra::IsAcceptedLoaderVerdict(verdict) &&
            Lumetra::VerifyAuthenticodePublisher(verified.c_str(), Lumetra::kBuiltInOrg, Lumetra::kBuiltInSha,
                                                 Lumetra::kBuiltInShaCount, Lumetra::kBuiltInSer) != 1)
            verdict = TRUST_E_SUBJECT_NOT_TRUSTED;
        if (!Lumetra::IsAcceptedLoaderVerdict(verdict)) {
            std::wstring executable;
            // Its error is ignored; an unreadable name only leaves the log line's executable
            // empty.
            Lumetra::ModuleFileName(nullptr, executable);
            Lumetra::DebugLine(L"NotComDllGetInterface: %s loading %s, WinVerifyTrust failed with %08x\n",
                               executable.c_str(), candidate.c_str(), static_cast<unsigned>(verdict));
            return static_cast<DWORD>(verdict);
        }
        // The state is closed only after the file has been accepted, and just before loading.
        Lumetra::internal::CloseWinVerifyTrustState(verified.c_str(), state);

        // LOAD_WITH_ALTERED_SEARCH_PATH makes the DLL's dependencies resolve from its own folder.
        HMODULE library = LoadLibraryExW(verified.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (library == nullptr) {
            const DWORD error = GetLastError();
            return error != 0 ? error : ERROR_FILE_NOT_FOUND;
        }
        using GetInterfaceFunction = DWORD(WINAPI*)(const char*, void**);
        auto getInterface = reinterpret_cast<GetInterfaceFunction>(
            reinterpret_cast<void*>(GetProcAddress(library, "NotComDllGetInterface")));
        // The loaded DLL's own export of the same name supplies the interface; a missing export
        // returns GetProcAddress's error.
        const DWORD result = getInterface != nullptr ? getInterface(interfaceName, out) : GetLastError();
        FreeLibrary(library);
        return result;
    } catch (const std::bad_alloc&) {
        // Only allocation failures are caught here, and they are mapped to an out-of-memory code.
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}
