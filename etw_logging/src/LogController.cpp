/*
 * Finds a logging DLL, checks its Authenticode signature against built-in signer organisations and
 * root thumbprints, then loads it and binds four of its exports. The finder looks in the module's
 * own folder first. It then tries the path that the application properties give, or, when those
 * fail to initialise, a folder named in the registry or under common program files. Each candidate
 * is held from its check until it is loaded. A file is accepted when any one signer passes every
 * check. AutoLogController loads and starts at construction, keeps the resulting status, and calls
 * Stop with flag 0 when it is destroyed.
 */
#include "ETWLogging/LogController.h"

#include <objbase.h>
#include <shlobj.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "ETWLogging/AppProperties.h"
#include "Lumetra/AuthenticodePolicy.h"
#include "Lumetra/PathUtils.h"
#include "Lumetra/RegKey.h"
#include "Lumetra/SecureDll.h"
#include "Lumetra/ShlObjAPI.h"
#include "TelvanaTrustData.h"

namespace ETWLogging {

namespace {

const wchar_t* const kDllName = L"Lognex.dll";
const wchar_t* const kInstalledKey = L"SOFTWARE\\Orvane\\Zenvo";
const wchar_t* const kInstalledValue = L"CommonFiles Dir64";
const wchar_t* const kInstalledSubFolder = L"OvSvcHost";
// Starts with a backslash because the known-folder path is joined as it comes, while
// GetInstalledPath adds a trailing backslash to the registry value before kInstalledSubFolder is
// appended.
const wchar_t* const kCommonFilesSubFolder = L"\\Orvane\\Platform\\OvSvcHost";

// ---- Signature check ------------------------------------------------------------------------

struct SignedFile {
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    ~SignedFile()
    {
        if (store) CertCloseStore(store, 0);
        if (message) CryptMsgClose(message);
    }
};

// HasTrustedChain fills chain into the same holder, so a chain built for a signer that then fails
// is still freed when SignerPasses returns.
struct CertificateHolder {
    PCCERT_CONTEXT cert = nullptr;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ~CertificateHolder()
    {
        if (chain) CertFreeCertificateChain(chain);
        if (cert) CertFreeCertificateContext(cert);
    }
};

// Two-call pattern: the first call only sizes the buffer, and a zero size counts as failure. The
// buffer is resized again because the second call may report fewer bytes than the first.
bool GetMessageParam(HCRYPTMSG message, DWORD type, DWORD index, std::vector<BYTE>& data)
{
    DWORD size = 0;
    if (!CryptMsgGetParam(message, type, index, nullptr, &size) || size == 0) return false;
    data.resize(size);
    if (!CryptMsgGetParam(message, type, index, data.data(), &size)) return false;
    data.resize(size);
    return true;
}

// A length of 1 is just the terminator, so an empty name is rejected. The name is then compared
// exactly and case-sensitively with each list entry, and null entries are skipped.
bool HasTrustedOrganisation(PCCERT_CONTEXT cert)
{
    DWORD length = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (length <= 1) return false;
    std::vector<wchar_t> name(length);
    CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), length);
    for (const wchar_t* organisation : TelvanaTrustData::kLogControllerOrganisations) {
        if (organisation && std::wcscmp(name.data(), organisation) == 0) return true;
    }
    return false;
}

// The thumbprint is a 20-byte SHA-1 hash, compared byte for byte with each built-in root.
bool IsBuiltInRoot(const BYTE (&thumbprint)[20])
{
    for (const auto& root : TelvanaTrustData::kRootThumbprints) {
        if (std::memcmp(root, thumbprint, sizeof(thumbprint)) == 0) return true;
    }
    return false;
}

// Accepts when the root of any simple chain is built in. A chain whose root or hash cannot be read
// is skipped rather than failing the whole check.
bool EndsInBuiltInRoot(PCCERT_CHAIN_CONTEXT chain)
{
    for (DWORD i = 0; i < chain->cChain && chain->rgpChain; ++i) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[i];
        PCCERT_CONTEXT root = Lumetra::internal::ChainRoot(simple);
        if (!root) continue;
        BYTE thumbprint[20] = {};
        DWORD size = sizeof(thumbprint);
        if (!CertGetCertificateContextProperty(root, CERT_SHA1_HASH_PROP_ID, thumbprint, &size) ||
            size != sizeof(thumbprint))
            continue;
        if (IsBuiltInRoot(thumbprint)) return true;
    }
    return false;
}

// The chain must be built for code-signing usage, as of the signing time or as of now when that is
// null. It must have no trust error bit at all, end in a built-in root, and pass the timestamp
// policy with no policy error.
bool HasTrustedChain(PCCERT_CONTEXT cert, HCERTSTORE store, const FILETIME* signingTime, CertificateHolder& holder)
{
    holder.chain = Lumetra::internal::GetChainForUsage(cert, signingTime, store, szOID_PKIX_KP_CODE_SIGNING, 0);
    if (!holder.chain) return false;
    if (holder.chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) return false;
    if (!EndsInBuiltInRoot(holder.chain)) return false;
    DWORD policyError = 0;
    return Lumetra::internal::VerifyAuthenticodeTimestampPolicy(holder.chain, &policyError) && policyError == 0;
}

// With wholeMessage false the message holds this one signer of a signature that the platform
// could not open as a whole, so the file's integrity is checked against that message.
bool SignerPasses(const wchar_t* path, HCRYPTMSG message, HCERTSTORE store, DWORD index, bool wholeMessage = true)
{
    // The signer info is checked as readable before its bytes are reinterpreted as
    // CMSG_SIGNER_INFO.
    std::vector<BYTE> info;
    if (!GetMessageParam(message, CMSG_SIGNER_INFO_PARAM, index, info) ||
        !Lumetra::internal::IsReadableSigner(info.data(), info.size()))
        return false;
    const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(info.data());

    // The signer's certificate is found in the message's own store by issuer and serial number.
    CERT_INFO wanted = {};
    wanted.Issuer = signer->Issuer;
    wanted.SerialNumber = signer->SerialNumber;
    CertificateHolder holder;
    holder.cert = CertGetSubjectCertificateFromStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &wanted);
    if (!holder.cert) return false;

    if (!HasTrustedOrganisation(holder.cert)) return false;
    // Only a counter-signature gives this check a signing time, and only a genuine one.
    FILETIME signingTime = {};
    // A nonzero return leaves no usable signing time, so the time is zeroed and the chain is
    // checked as of now.
    if (Lumetra::internal::GetSignerSigningTime(message, index, &signingTime,
                                                Lumetra::internal::kCounterSignatureStamp) != 0)
        signingTime = FILETIME{};
    // An all-zero FILETIME means untimed, so nullptr is passed on.
    const bool timed = signingTime.dwLowDateTime != 0 || signingTime.dwHighDateTime != 0;
    if (!HasTrustedChain(holder.cert, store, timed ? &signingTime : nullptr, holder)) return false;
    if (!wholeMessage) return Lumetra::internal::VerifyPeImageIntegrity(path, message, store) == 0;
    // The platform's file check verifies the primary signer only.
    return Lumetra::internal::WinVerifyTrustFile(path, WTD_STATEACTION_IGNORE,
                                                 WTD_HASH_ONLY_FLAG | WTD_REVOCATION_CHECK_NONE |
                                                     WTD_NO_POLICY_USAGE_FLAG) == 0 &&
           Lumetra::internal::VerifySignerSignature(message, store, index) == 0;
}

// For example, folder "C:\A\" with "OvSvcHost" gives "C:\A\OvSvcHost\Lognex.dll".
std::wstring JoinPath(const std::wstring& folder, const wchar_t* subFolder)
{
    // "%s%s\%s": the folder, the sub-folder, the file name.
    return folder + subFolder + L"\\" + kDllName;
}

// Yields null instead of throwing when allocation fails; an exception from T's constructor still
// propagates and is caught in MakeFinder.
template <typename T>
std::unique_ptr<T> MakeNoThrow()
{
    return std::unique_ptr<T>(new (std::nothrow) T());
}

} // namespace

// A null or empty path is rejected before any work. Allocation failures anywhere below end as
// false through the catch.
bool VerifyFileSignature(const wchar_t* path)
{
    if (!path || !*path) return false;
    try {
        SignedFile file;
        if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                              CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &file.store,
                              &file.message, nullptr)) {
            // Where the platform cannot open a signature of several signers, each signer is
            // checked in a message of its own, in the same order.
            if (GetLastError() != static_cast<DWORD>(CRYPT_E_NO_MATCH)) return false;
            std::vector<Lumetra::internal::SignerMessage> perSigner;
            if (!Lumetra::internal::OpenSignaturePerSigner(path, &perSigner)) return false;
            Lumetra::internal::SignerMessagesCloser closer{perSigner};
            // As where the platform opens such files: the primary signer must hold over the image.
            if (perSigner.empty() ||
                Lumetra::internal::VerifyPeImageIntegrity(path, perSigner.front().message, perSigner.front().store) != 0)
                return false;
            // Each per-signer message holds its signer at index 0.
            for (const auto& signer : perSigner) {
                if (SignerPasses(path, signer.message, signer.store, 0, false)) return true;
            }
            return false;
        }
        DWORD signers = 0;
        DWORD size = sizeof(signers);
        // Signers are tried in order, and the first one that passes accepts the file; zero signers
        // rejects it.
        if (!CryptMsgGetParam(file.message, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size)) return false;
        for (DWORD i = 0; i < signers; ++i) {
            if (SignerPasses(path, file.message, file.store, i)) return true;
        }
        return false;
    } catch (...) {
        // Out of memory while reading the signature: not trusted.
        return false;
    }
}

// ---- Finder -----------------------------------------------------------------------------------

LogControllerHelper::LogControllerHelper(std::unique_ptr<Lumetra::ShlObjAPI> shell,
                                         std::unique_ptr<Lumetra::CRegKey> key,
                                         std::unique_ptr<internal::ETWAppProperties> properties)
    : m_shell(std::move(shell)), m_key(std::move(key)), m_properties(std::move(properties))
{
}

LogControllerHelper::~LogControllerHelper() = default;

// The registry folder is used only when the key opens and the value reads as non-empty. Otherwise
// the common program files folder is used. The key is closed on both roads, and the shell string
// is freed even when the call failed.
bool LogControllerHelper::GetInstalledPath(std::wstring& path)
{
    path.clear();
    std::wstring folder;
    if (m_key->Open(HKEY_LOCAL_MACHINE, kInstalledKey, KEY_QUERY_VALUE) == ERROR_SUCCESS &&
        m_key->QueryStringValue(kInstalledValue, folder) == ERROR_SUCCESS && !folder.empty()) {
        if (folder.back() != L'\\') folder += L'\\';
        path = JoinPath(folder, kInstalledSubFolder);
    } else {
        PWSTR common = nullptr;
        if (SUCCEEDED(m_shell->GetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, &common)) && common)
            path = JoinPath(common, kCommonFilesSubFolder);
        Lumetra::CoTaskMemFreeAndClear(common);
    }
    m_key->Close();
    return !path.empty();
}

bool LogControllerHelper::VerifySignature(const wchar_t* path)
{
    return VerifyFileSignature(path);
}

// Verification runs on own, the path the hold resolved, and path is replaced by it on success. On
// failure the hold is released so the next candidate starts without one. On success it stays until
// LoadAndStart releases it.
bool LogControllerHelper::CheckHeld(std::wstring& path)
{
    std::wstring own;
    if (m_hold.Hold(path.c_str(), own) == ERROR_SUCCESS && VerifySignature(own.c_str())) {
        path = own;
        return true;
    }
    m_hold.Release();
    return false;
}

bool LogControllerHelper::GetLocalPath(std::wstring& path)
{
    std::wstring folder;
    if (!Lumetra::GetModuleFolder(folder, true)) return false;
    path = folder + kDllName;
    return CheckHeld(path);
}

bool LogControllerHelper::GetVerifiedInstalledPath(std::wstring& path)
{
    return GetInstalledPath(path) && CheckHeld(path);
}

// The installed path is tried only when the properties fail to initialise. When they initialise
// but their controller path fails the check, no other place is tried.
bool LogControllerHelper::FindDll(const wchar_t* applicationName, std::wstring& path)
{
    bool found;
    if (GetLocalPath(path)) {
        found = true;
    } else if (!m_properties->Initialize(applicationName)) {
        found = GetVerifiedInstalledPath(path);
    } else {
        path = m_properties->GetControllerPath();
        found = CheckHeld(path);
    }
    // Never hand out a path that did not pass the check.
    if (!found) path.clear();
    return found;
}

// ---- Binding ----------------------------------------------------------------------------------

namespace {

// Returns null when any part or the finder itself cannot be made, which LoadAndStart reports as
// ERROR_OUTOFMEMORY.
std::unique_ptr<LogControllerHelper> MakeFinder()
{
    try {
        auto shell = MakeNoThrow<Lumetra::ShlObjAPI>();
        auto key = MakeNoThrow<Lumetra::CRegKey>();
        auto properties = MakeNoThrow<internal::ETWAppProperties>();
        // A finder without any of its parts could not do its work.
        if (shell && key && properties)
            return std::unique_ptr<LogControllerHelper>(
                new (std::nothrow) LogControllerHelper(std::move(shell), std::move(key), std::move(properties)));
    } catch (...) {
    }
    return nullptr;
}

} // namespace

AutoLogController::AutoLogController(const wchar_t* applicationName)
    : AutoLogController(applicationName, MakeFinder())
{
}

AutoLogController::AutoLogController(const wchar_t* applicationName, std::unique_ptr<LogControllerHelper> finder)
    : m_applicationName(applicationName), m_finder(std::move(finder))
{
    // Loading happens at construction, and its result stays in m_status.
    Load();
}

AutoLogController::~AutoLogController()
{
    // Stop is called only when its export was bound. The finder is dropped afterwards.
    if (m_stop) m_stop(0, m_applicationName);
    m_finder.reset();
}

// Exceptions become status codes, so construction never throws from loading.
DWORD AutoLogController::Load()
{
    try {
        m_status = LoadAndStart();
    } catch (const std::bad_alloc&) {
        m_status = ERROR_OUTOFMEMORY;
    } catch (...) {
        m_status = ERROR_INTERNAL_ERROR;
    }
    return m_status;
}

DWORD AutoLogController::LoadAndStart()
{
    if (!m_finder) return ERROR_OUTOFMEMORY;
    std::wstring path;
    // The file found stays held from its check until it is mapped, and is loaded by the path it
    // was checked by: a file swapped or a link switched in between cannot bring unchecked code in.
    // The hold ends here on every road, a search or load that throws included.
    struct HoldRelease {
        LogControllerHelper& finder;
        ~HoldRelease() { finder.ReleaseHold(); }
    };
    DWORD code;
    {
        HoldRelease release{*m_finder};
        const bool found = m_finder->FindDll(m_applicationName, path);
        // A file that was not found or failed its check is reported as ERROR_ACCESS_DENIED without
        // any load attempt.
        code = found ? CDllWrapperBase::Load(path.c_str()) : static_cast<DWORD>(ERROR_ACCESS_DENIED);
    }
    if (code != ERROR_SUCCESS) return code;

    // Casts through void* into whatever function-pointer type the member has.
    auto resolve = [this](const char* name, auto& entry) {
        using Entry = std::remove_reference_t<decltype(entry)>;
        entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
        return entry != nullptr;
    };
    // Stops at the first missing export. The error is GetLastError, or ERROR_PROC_NOT_FOUND when
    // that is zero.
    if (!resolve("Start", m_start) || !resolve("Stop", m_stop) || !resolve("RestartSession", m_restartSession) ||
        !resolve("FlushBuffers", m_flushBuffers)) {
        code = GetLastError();
        return code != ERROR_SUCCESS ? code : static_cast<DWORD>(ERROR_PROC_NOT_FOUND);
    }
    // Start's result becomes the status that Load stores.
    return m_start(m_applicationName);
}

DWORD AutoLogController::Start()
{
    if (!m_start) return ERROR_PROC_NOT_FOUND;
    // Only Start updates m_status; Stop returns its result without storing it.
    m_status = m_start(m_applicationName);
    return m_status;
}

DWORD AutoLogController::Stop(BYTE flag)
{
    if (!m_stop) return ERROR_PROC_NOT_FOUND;
    return m_stop(flag, m_applicationName);
}

} // namespace ETWLogging
