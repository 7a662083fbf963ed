/*
 * Tests the code-trust layer: whole-file trust checks, the Authenticode publisher check against
 * name, root-thumbprint and serial lists, per-signer handling of multi-signer signatures, time
 * stamps and their chain-policy fallback, module lookup by address, and discovery of an outside
 * validation DLL through a machine registry key. MachineTrustState saves that key on construction,
 * clears it, and puts it back on destruction, so tests that touch machine state create one first.
 * TrustLists turns owned strings and thumbprints into the pointer arrays the publisher check
 * takes, rebuilding them on each Verify. FakePolicy stands in for the platform chain-policy
 * function so the fallback path runs without a platform that lacks the time-stamp policy.
 */
#include "Lumetra/AuthenticodePolicy.h"
#include "Lumetra/CodeTrust.h"
#include "Lumetra/Logger.h"
#include "Lumetra/TrustedList.h"

#include "TestPki.h"
#include "TrustTestState.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Lumetra;

namespace {

// Registry path under HKEY_LOCAL_MACHINE, opened in the 64-bit view by every helper here, holding
// the core version and install folders the tests write.
const wchar_t kHalvarKey[] = L"Software\\Orvane\\Halvar";

// The verifier reads machine-wide state (the platform-core key, the installed trusted list and
// the refresh atom). Tests that touch it run one at a time across processes, start from a clean
// state and put back what was there.
class MachineTrustState {
public:
    // The list, the signal and the test mutex are handled by m_list; the validation DLL's key here.
    MachineTrustState()
    {
        // Saving must come before deleting; otherwise the values present before the test would be
        // lost and the destructor would have nothing to put back.
        SaveHalvar();
        DeleteHalvar();
    }
    // Deletes first so values a test wrote are gone, then rewrites only what existed at
    // construction; a key that was absent stays absent. m_list is destroyed after this body, so
    // the list state is restored after the key.
    ~MachineTrustState()
    {
        DeleteHalvar();
        RestoreHalvar();
    }
    // Copies would each save and restore the same machine-wide key, so copying is disabled.
    MachineTrustState(const MachineTrustState&) = delete;
    MachineTrustState& operator=(const MachineTrustState&) = delete;

    // Creates the key if needed and writes one value; with a null name only the key is created,
    // giving a key with no values. ASSERT_EQ inside this helper only returns from the helper, so
    // the calling test keeps running.
    static void SetHalvarValue(const wchar_t* name, DWORD type, const void* data, DWORD size)
    {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHalvarKey, 0, nullptr, 0,
                                                 KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr));
        if (name != nullptr)
            RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(key);
    }
    static void SetHalvarText(const wchar_t* name, const std::wstring& text)
    {
        // The size counts the terminator in bytes: "16.0" is 4 characters, so (4 + 1) × 2 = 10
        // bytes.
        SetHalvarValue(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }

private:
    // One saved registry value: name, registry type and raw bytes, kept so it can be rewritten as
    // it was.
    struct Value {
        std::wstring name;
        DWORD type;
        std::vector<BYTE> data;
    };

    // Records that the key existed, then reads values by index until RegEnumValueW stops
    // succeeding, which it does past the last value.
    void SaveHalvar()
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHalvarKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
            return;
        m_hadHalvar = true;
        // The buffers hold names up to 255 characters and data up to 4096 bytes; nameChars and
        // size are reset each pass because the call overwrites them with the lengths read.
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD nameChars = 256;
            BYTE data[4096];
            DWORD size = sizeof(data);
            DWORD type = 0;
            if (RegEnumValueW(key, i, name, &nameChars, nullptr, &type, data, &size) != ERROR_SUCCESS)
                break;
            // nameChars comes back without the terminator, so the wstring takes exactly the name's
            // characters.
            m_halvar.push_back({std::wstring(name, nameChars), type, std::vector<BYTE>(data, data + size)});
        }
        RegCloseKey(key);
    }
    static void DeleteHalvar()
    {
        // The tree delete removes subkeys and values, the second call removes the key itself from
        // the 64-bit view; neither result is checked, so deleting an absent key does nothing
        // harmful.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kHalvarKey);
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kHalvarKey, KEY_WOW64_64KEY, 0);
    }
    void RestoreHalvar()
    {
        // A key that did not exist before the test is left deleted rather than recreated empty.
        if (!m_hadHalvar)
            return;
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHalvarKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                            &key, nullptr) != ERROR_SUCCESS)
            return;
        for (const Value& value : m_halvar)
            RegSetValueExW(key, value.name.c_str(), 0, value.type, value.data.data(),
                           static_cast<DWORD>(value.data.size()));
        RegCloseKey(key);
    }

    // Members are built before the constructor body runs, so the list state and lock are in place
    // before the key is saved.
    InstalledListState m_list;
    bool m_hadHalvar = false;
    std::vector<Value> m_halvar;
};

// Maps a test file name, possibly with a subfolder such as ovgate_signed\Ovgate.dll, to its full
// path from TestPki.
std::wstring Signed(const wchar_t* name)
{
    return TestPki::SignedFile(name);
}

// The PKI's lists in the form the checks take.
struct TrustLists {
    // names, roots and serials own the data; org, sha and ser are pointer views rebuilt from them.
    std::vector<std::wstring> names;
    std::vector<const wchar_t*> org;
    std::vector<std::vector<BYTE>> roots;
    std::vector<const BYTE*> sha;
    std::vector<std::wstring> serials;
    std::vector<const wchar_t*> ser;

    // Each adder returns *this so calls can be chained, as in PublisherUnderTestRoot.
    TrustLists& Name(const std::wstring& name)
    {
        names.push_back(name);
        return *this;
    }
    TrustLists& Root(const wchar_t* key)
    {
        // Stores the thumbprint bytes TestPki gives for that key name; Sha turns any size other
        // than 20 into a null entry.
        roots.push_back(TestPki::Thumbprint(key));
        return *this;
    }
    TrustLists& Serial(const std::wstring& serial)
    {
        serials.push_back(serial);
        return *this;
    }
    // Builds a null-terminated array of pointers into names; they stay valid only until names
    // changes, which is why Verify rebuilds it on each call.
    const wchar_t* const* Org()
    {
        org.clear();
        for (const auto& n : names)
            org.push_back(n.c_str());
        org.push_back(nullptr);
        return org.data();
    }
    // Unlike Org and Ser this array has no terminating null; its length travels separately as
    // roots.size(). A 20-byte thumbprint, the SHA-1 size, is passed as is, anything else becomes
    // nullptr, which the check never matches.
    const BYTE* const* Sha()
    {
        sha.clear();
        for (const auto& r : roots)
            sha.push_back(r.size() == 20 ? r.data() : nullptr);
        return sha.data();
    }
    // Null-terminated like Org; with no serials it is just {nullptr}, so no serial is refused.
    const wchar_t* const* Ser()
    {
        ser.clear();
        for (const auto& s : serials)
            ser.push_back(s.c_str());
        ser.push_back(nullptr);
        return ser.data();
    }
    // Returns 1 for accepted and 0 for refused in the tests below. Rebuilding all three arrays
    // here lets a Name or Serial added after an earlier Verify take effect.
    int Verify(const wchar_t* file)
    {
        return VerifyAuthenticodePublisher(Signed(file).c_str(), Org(), Sha(), static_cast<DWORD>(roots.size()),
                                           Ser());
    }
};

// The baseline: the test publisher's name and the test root's thumbprint, with no serials.
TrustLists PublisherUnderTestRoot()
{
    TrustLists lists;
    lists.Name(TestPki::Value(L"PUBLISHER_NAME")).Root(L"ROOT_SHA1");
    return lists;
}

// Lowercases per character with towlower, to pass a serial in a letter case other than TestPki's.
std::wstring ToLower(std::wstring text)
{
    for (auto& c : text)
        c = static_cast<wchar_t>(towlower(c));
    return text;
}

class CodeTrust : public ::testing::Test {
protected:
    // ASSERT in SetUp stops the test before its body if the test root cannot be made trusted,
    // since the signed samples chain to it.
    void SetUp() override { ASSERT_TRUE(TestPki::TrustTestRoot()); }
};

// ---------------------------------------------------------------------------------------------
// Whole check through the process-wide verifier (no platform core, no installed list).

TEST_F(CodeTrust, FileTrustFollowsSignatureWithBuiltInData)
{
    // CheckFileTrust answers 0 for a pass and 5 (ERROR_ACCESS_DENIED) for every refusal here, a
    // missing file included, so the cases differ only in why they are refused.
    MachineTrustState state;
    EXPECT_EQ(0u, CheckFileTrust(Signed(L"sample_trusted.dll").c_str()));
    EXPECT_EQ(0u, CheckFileTrust(Signed(L"sample_holding.dll").c_str()));
    EXPECT_EQ(0u, CheckFileTrust(Signed(L"sample_case_publisher.dll").c_str()))
        << "signer names compare case-insensitively";
    EXPECT_EQ(5u, CheckFileTrust(Signed(L"sample_unsigned.dll").c_str()));
    EXPECT_EQ(5u, CheckFileTrust(Signed(L"sample_tampered.dll").c_str()));
    EXPECT_EQ(5u, CheckFileTrust(Signed(L"sample_other_publisher.dll").c_str()));
    EXPECT_EQ(5u, CheckFileTrust(Signed(L"sample_untrusted_root.dll").c_str()));
    EXPECT_EQ(5u, CheckFileTrust(Signed(L"sample_grafted_signer.dll").c_str()));
    EXPECT_EQ(5u, CheckFileTrust(Signed(L"does_not_exist.dll").c_str()));
    // The built-in data refuses no serial.
    EXPECT_EQ(0u, CheckFileTrust(Signed(L"sample_listed_serial.dll").c_str()));
}

TEST_F(CodeTrust, EmptyPathIsInvalidParameter)
{
    // Null and empty paths give 87 (ERROR_INVALID_PARAMETER) rather than 5, both from the free
    // function and from a verifier object.
    MachineTrustState state;
    EXPECT_EQ(87u, CheckFileTrust(nullptr));
    EXPECT_EQ(87u, CheckFileTrust(L""));
    CTrustVerifier verifier;
    EXPECT_EQ(87u, verifier.CheckFile(nullptr));
    EXPECT_EQ(87u, verifier.CheckFile(L""));
}

TEST_F(CodeTrust, TimeStampedSignatureIsVerifiedAtItsSigningTime)
{
    MachineTrustState state;
    // The certificate was valid in 2019-2020 only.
    EXPECT_EQ(5u, CheckFileTrust(Signed(L"sample_expired.dll").c_str()));
    // With a time stamp the expired certificate is judged at the stamp's time, inside its
    // validity, so the file passes.
    EXPECT_EQ(0u, CheckFileTrust(Signed(L"sample_expired_ts.dll").c_str()));
    EXPECT_EQ(0u, CheckFileTrust(Signed(L"sample_trusted_ts.dll").c_str()));
    EXPECT_EQ(0u, CheckFileTrust(Signed(L"sample_expired_cs.dll").c_str())) << "older counter-signature form";
}

// The library's error messages.
struct ErrorLog : ILoggingHandler {
    // Keeps only the most recent level-2 message; each one overwrites the last.
    std::wstring last;
    void HandleLog(unsigned int level, const wchar_t*, const wchar_t*, int, const wchar_t* message) override
    {
        if (level == 2)
            last = message;
    }
};

// A stamp that is not genuine gives no signing time, so the expired publisher is judged now.
TEST_F(CodeTrust, StampThatIsNotGenuineIsIgnored)
{
    MachineTrustState state;
    // An empty reason means the stamp is genuine and the file must pass with no error logged; any
    // other reason means a refusal with 5 and a last error message containing that text.
    const struct {
        const wchar_t* file;
        const wchar_t* reason;
    } cases[] = {{L"sample_expired_ts.dll", L""},
                 {L"sample_expired_cs.dll", L""},
                 {L"sample_expired_ts_untrusted_tsa.dll", L"does not chain at its time"},
                 {L"sample_expired_cs_untrusted_tsa.dll", L"does not chain at its time"},
                 {L"sample_expired_cs_not_tsa.dll", L"does not chain at its time"},
                 {L"sample_expired_ts_broken.dll", L"signature does not verify"},
                 {L"sample_expired_cs_broken.dll", L"signature does not verify"},
                 {L"sample_expired_ts_copied.dll", L"does not cover this signer's signature"},
                 {L"sample_expired_cs_copied.dll", L"does not cover this signer's signature"},
                 {L"sample_expired_ts_empty_oid.dll", L"time-stamp information cannot be decoded"}};
    // Registered for the whole loop; the body uses EXPECT, not ASSERT, so UnregisterHandler is
    // reached before log goes out of scope.
    ErrorLog log;
    ASSERT_EQ(0u, CLogger::RegisterHandler(&log));
    for (const auto& c : cases) {
        SCOPED_TRACE(TestUtil::Narrow(c.file));
        // Cleared per case so a message from an earlier file cannot satisfy this one.
        log.last.clear();
        EXPECT_EQ(c.reason[0] == L'\0' ? 0u : 5u, CheckFileTrust(Signed(c.file).c_str()));
        if (c.reason[0] == L'\0')
            EXPECT_EQ(L"", log.last);
        else
            EXPECT_NE(std::wstring::npos, log.last.find(c.reason)) << TestUtil::Narrow(log.last);
    }
    CLogger::UnregisterHandler(&log);
}

// ---------------------------------------------------------------------------------------------
// Publisher check with explicit lists.

TEST_F(CodeTrust, PublisherCheckAppliesEachList)
{
    // With one listed name and one listed root, only a file whose intact signature chains to that
    // root under that name is accepted.
    TrustLists lists = PublisherUnderTestRoot();
    EXPECT_EQ(1, lists.Verify(L"sample_trusted.dll"));
    EXPECT_EQ(0, lists.Verify(L"sample_holding.dll")) << "name not listed";
    EXPECT_EQ(0, lists.Verify(L"sample_unsigned.dll"));
    EXPECT_EQ(0, lists.Verify(L"sample_tampered.dll"));
    EXPECT_EQ(0, lists.Verify(L"sample_grafted_signer.dll")) << "a trusted signer of another file's signature";
    EXPECT_EQ(0, lists.Verify(L"sample_grafted_alone.dll")) << "the same signer alone";

    // Same name, different root: the good chain to the test root no longer matches.
    TrustLists otherRoot;
    otherRoot.Name(TestPki::Value(L"PUBLISHER_NAME")).Root(L"SECOND_ROOT_SHA1");
    EXPECT_EQ(0, otherRoot.Verify(L"sample_trusted.dll")) << "a trusted chain whose root is not listed";
    EXPECT_EQ(0, otherRoot.Verify(L"sample_forged_root.dll")) << "a listed root reached only by a broken chain";
    // The same file passes under the test root, so its refusal above came from the root list.
    EXPECT_EQ(1, lists.Verify(L"sample_forged_root.dll"));

    // Used only for its Sha array; names stays empty.
    TrustLists anyName;
    anyName.Root(L"ROOT_SHA1");
    // A null name array accepts any signer name; the count of 1 makes the one thumbprint apply.
    EXPECT_EQ(1, VerifyAuthenticodePublisher(Signed(L"sample_other_publisher.dll").c_str(), nullptr, anyName.Sha(), 1,
                                             nullptr))
        << "no name list accepts any signer";
    EXPECT_EQ(1, VerifyAuthenticodePublisher(Signed(L"sample_trusted.dll").c_str(), lists.Org(), nullptr, 0, nullptr))
        << "no thumbprint list accepts any root";
    // One entry that is nullptr, with a count of 1: no root can match it.
    const BYTE* const nullEntry[] = {nullptr};
    EXPECT_EQ(0, VerifyAuthenticodePublisher(Signed(L"sample_trusted.dll").c_str(), lists.Org(), nullEntry, 1, nullptr))
        << "a null thumbprint never matches";
    // Null or empty paths get 0, the same answer as a failed check.
    EXPECT_EQ(0, VerifyAuthenticodePublisher(nullptr, lists.Org(), nullptr, 0, nullptr));
    EXPECT_EQ(0, VerifyAuthenticodePublisher(L"", lists.Org(), nullptr, 0, nullptr));
}

TEST_F(CodeTrust, ListedSerialIsRefusedAndSecondSignerCanPass)
{
    // Without serials both files pass; a serial is then added and the same lists object rechecked.
    TrustLists lists = PublisherUnderTestRoot();
    EXPECT_EQ(1, lists.Verify(L"sample_listed_serial.dll"));
    EXPECT_EQ(1, lists.Verify(L"sample_two_signers.dll"));

    // The serial is passed lowercased, and the listed-serial file is still refused next, so the
    // entry matches its signer.
    lists.Serial(ToLower(TestPki::Value(L"LISTED_SERIAL")));
    EXPECT_EQ(0, lists.Verify(L"sample_listed_serial.dll"));
    // A signer with another serial is unaffected by the list.
    EXPECT_EQ(1, lists.Verify(L"sample_trusted.dll"));
    EXPECT_EQ(1, lists.Verify(L"sample_two_signers.dll")) << "first signer refused, second passes";

    // The only listed name differs from the one the second signer passed under above, and the
    // serial refuses the first signer.
    TrustLists noPublisherName;
    noPublisherName.Name(TestPki::Value(L"OTHER_PUBLISHER_NAME")).Root(L"ROOT_SHA1");
    noPublisherName.Serial(TestPki::Value(L"LISTED_SERIAL"));
    EXPECT_EQ(0, noPublisherName.Verify(L"sample_two_signers.dll")) << "both signers refused";
}

// Some platforms cannot decode a signature of several signers at all; each signer is then
// checked from a message of its own, with the file's digest checked by the library.
TEST_F(CodeTrust, SignatureOfSeveralSignersIsCheckedPerSigner)
{
    // Each SignerMessage holds its own message and store handles, released by CloseSignerMessages.
    std::vector<internal::SignerMessage> messages;
    const std::wstring twoSigners = Signed(L"sample_two_signers.dll");
    // The two-signer file gives one message per signer, and the image digest checks out for each.
    ASSERT_TRUE(internal::OpenSignaturePerSigner(twoSigners.c_str(), &messages));
    ASSERT_EQ(2u, messages.size());
    for (const internal::SignerMessage& m : messages)
        EXPECT_EQ(0, internal::VerifyPeImageIntegrity(twoSigners.c_str(), m.message, m.store));

    // One byte changed inside the first section's data.
    std::string image = TestUtil::ReadFileBytes(twoSigners);
    // Reads the PE layout: 0x3C holds the PE signature's offset, the optional header size sits 20
    // bytes past it (4-byte signature plus 16 into the file header), the section table starts 24
    // bytes past it plus that size, and field 20 of the first section header is its raw data
    // offset.
    const DWORD pe = *reinterpret_cast<const DWORD*>(&image[0x3C]);
    const WORD optionalSize = *reinterpret_cast<const WORD*>(&image[pe + 20]);
    const DWORD rawOffset = *reinterpret_cast<const DWORD*>(&image[pe + 24 + optionalSize + 20]);
    // Flipping the low bit of byte 16 of that section's data changes the hashed image but not the
    // signature, so each signer reports TRUST_E_BAD_DIGEST.
    image[rawOffset + 16] = static_cast<char>(image[rawOffset + 16] ^ 0x01);
    TestUtil::ScratchDir dir;
    const std::wstring tampered = dir.File(L"two_signers_tampered.dll");
    ASSERT_TRUE(TestUtil::WriteFileBytes(tampered, image));
    for (const internal::SignerMessage& m : messages)
        EXPECT_EQ(TRUST_E_BAD_DIGEST, internal::VerifyPeImageIntegrity(tampered.c_str(), m.message, m.store));
    // Closing empties the vector so the next OpenSignaturePerSigner call can reuse it.
    internal::CloseSignerMessages(&messages);
    EXPECT_TRUE(messages.empty());

    TrustLists lists = PublisherUnderTestRoot();
    // The altered image is refused by the whole publisher check too.
    EXPECT_EQ(0, VerifyAuthenticodePublisher(tampered.c_str(), lists.Org(), lists.Sha(), 1, nullptr));
    // A file with no signature gives false and leaves the vector empty.
    EXPECT_FALSE(internal::OpenSignaturePerSigner(Signed(L"sample_unsigned.dll").c_str(), &messages));
    EXPECT_TRUE(messages.empty());

    // The second signer's own signature broken, the image as signed: that signer never passes.
    const std::wstring broken = Signed(L"sample_two_signers_broken.dll");
    // Each message's signer 0 is checked: the first returns 0, the broken second returns
    // TRUST_E_BAD_DIGEST though the image itself is intact.
    ASSERT_TRUE(internal::OpenSignaturePerSigner(broken.c_str(), &messages));
    EXPECT_EQ(0, internal::VerifySignerSignature(messages[0].message, messages[0].store, 0));
    EXPECT_EQ(TRUST_E_BAD_DIGEST, internal::VerifySignerSignature(messages[1].message, messages[1].store, 0));
    internal::CloseSignerMessages(&messages);
    // Listing the first signer's serial leaves only the broken second signer, so the file is
    // refused.
    lists.Serial(TestPki::Value(L"LISTED_SERIAL"));
    EXPECT_EQ(0, lists.Verify(L"sample_two_signers_broken.dll"));
}

TEST_F(CodeTrust, SigningTimeComesFromTheTimeStamp)
{
    // Expected UTC fields per file, compared one by one after conversion.
    struct Expectation {
        const wchar_t* file;
        WORD year, month, day, hour, minute, second;
    };
    // Time stamps made at fixed times: 2023-11-14 22:13:20 and 2020-05-20 18:40:00 UTC.
    const Expectation stamped[] = {{L"sample_trusted_ts.dll", 2023, 11, 14, 22, 13, 20},
                                   {L"sample_expired_ts.dll", 2020, 5, 20, 18, 40, 0},
                                   {L"sample_expired_cs.dll", 2020, 5, 20, 18, 40, 0}};
    for (const Expectation& e : stamped) {
        HCERTSTORE store = nullptr;
        HCRYPTMSG message = nullptr;
        // Opens the embedded PKCS#7 signature for its message and certificate store; both are
        // closed at the end of each pass.
        ASSERT_TRUE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, Signed(e.file).c_str(),
                                     CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY, 0,
                                     nullptr, nullptr, nullptr, &store, &message, nullptr));
        FILETIME time = {};
        // Reads signer 0's time; FileTimeToSystemTime keeps it in UTC, matching the expected
        // fields.
        EXPECT_EQ(0u, internal::GetSignerSigningTime(message, 0, &time));
        SYSTEMTIME system = {};
        ASSERT_TRUE(FileTimeToSystemTime(&time, &system));
        EXPECT_EQ(e.year, system.wYear);
        EXPECT_EQ(e.month, system.wMonth);
        EXPECT_EQ(e.day, system.wDay);
        EXPECT_EQ(e.hour, system.wHour);
        EXPECT_EQ(e.minute, system.wMinute);
        EXPECT_EQ(e.second, system.wSecond);
        CertCloseStore(store, 0);
        CryptMsgClose(message);
    }

    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    ASSERT_TRUE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, Signed(L"sample_trusted.dll").c_str(),
                                 CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr,
                                 nullptr, nullptr, &store, &message, nullptr));
    // Preset to nonzero to show that a signature with no time stamp returns 0 and writes a zero
    // time rather than leaving the buffer as it was.
    FILETIME time = {1, 1};
    EXPECT_EQ(0u, internal::GetSignerSigningTime(message, 0, &time));
    EXPECT_EQ(0u, time.dwLowDateTime);
    EXPECT_EQ(0u, time.dwHighDateTime);
    CertCloseStore(store, 0);
    CryptMsgClose(message);
}

// ---------------------------------------------------------------------------------------------
// The time-stamp chain policy step.

struct SignerChain {
    // Each handle stays null if the step making it fails, so tests check chain and the destructor
    // frees only what exists.
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    PCCERT_CONTEXT certificate = nullptr;
    PCCERT_CHAIN_CONTEXT chain = nullptr;

    // useMessageStore false: the chain engine sees only the system stores.
    SignerChain(const wchar_t* file, bool useMessageStore)
    {
        if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, Signed(file).c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                              CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &message, nullptr))
            return;
        DWORD size = 0;
        // The first call only asks for the size of the signer's issuer and serial; the second
        // fills the buffer.
        CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size);
        std::vector<BYTE> info(size);
        if (!CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.data(), &size))
            return;
        // Finds the signer certificate in the message's own store by that issuer and serial.
        certificate = CertGetSubjectCertificateFromStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                         reinterpret_cast<PCERT_INFO>(info.data()));
        if (certificate == nullptr)
            return;
        CERT_CHAIN_PARA para = {};
        para.cbSize = sizeof(para);
        // Passing the message store lets the engine use certificates carried in the signature;
        // with nullptr only system stores are searched.
        CertGetCertificateChain(nullptr, certificate, nullptr, useMessageStore ? store : nullptr, &para, 0, nullptr,
                                &chain);
    }
    // Frees the chain and certificate before the store and message they came from.
    ~SignerChain()
    {
        if (chain != nullptr)
            CertFreeCertificateChain(chain);
        if (certificate != nullptr)
            CertFreeCertificateContext(certificate);
        if (store != nullptr)
            CertCloseStore(store, 0);
        if (message != nullptr)
            CryptMsgClose(message);
    }
};

TEST_F(CodeTrust, TimeStampPolicyAnswersForTrustedAndUntrustedChains)
{
    SignerChain trusted(L"sample_trusted.dll", true);
    ASSERT_NE(nullptr, trusted.chain);
    // The test root is trusted by SetUp, so this chain must carry no error bits before the policy
    // layer is tried.
    ASSERT_EQ(0u, trusted.chain->TrustStatus.dwErrorStatus);

    // Where the platform lacks this policy it says so; the layer must still answer.
    CERT_CHAIN_POLICY_PARA para = {};
    para.cbSize = sizeof(para);
    CERT_CHAIN_POLICY_STATUS status = {};
    status.cbSize = sizeof(status);
    // Calls the platform policy directly; a failure is accepted only as ERROR_FILE_NOT_FOUND.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE_TS, trusted.chain, &para, &status)) {
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    }

    // Preset to all ones so a pass must visibly write 0.
    DWORD error = 0xFFFFFFFF;
    EXPECT_TRUE(internal::VerifyAuthenticodeTimestampPolicy(trusted.chain, &error));
    EXPECT_EQ(0u, error);

    SignerChain untrustedRoot(L"sample_untrusted_root.dll", true);
    ASSERT_NE(nullptr, untrustedRoot.chain);
    ASSERT_NE(0u, untrustedRoot.chain->TrustStatus.dwErrorStatus);
    error = 0;
    // A chain with errors still returns true, meaning an answer was given, with the verdict in a
    // nonzero error.
    EXPECT_TRUE(internal::VerifyAuthenticodeTimestampPolicy(untrustedRoot.chain, &error));
    EXPECT_NE(0u, error);

    // Without the message's certificates the chain stops below any root.
    SignerChain partial(L"sample_untrusted_root.dll", false);
    ASSERT_NE(nullptr, partial.chain);
    ASSERT_NE(0u, partial.chain->TrustStatus.dwErrorStatus);
    error = 0;
    EXPECT_TRUE(internal::VerifyAuthenticodeTimestampPolicy(partial.chain, &error));
    EXPECT_NE(0u, error);

    // false when either argument is null.
    EXPECT_FALSE(internal::VerifyAuthenticodeTimestampPolicy(nullptr, &error));
    EXPECT_FALSE(internal::VerifyAuthenticodeTimestampPolicy(trusted.chain, nullptr));
}

// A platform policy function whose answers the test sets.
struct FakePolicy {
    // Static so the plain function pointer handed to the layer can reach them; values persist
    // between tests, so each test calls Reset first.
    static int timestampCalls;
    static int authenticodeCalls;
    static BOOL timestampResult;
    static DWORD timestampLastError;
    static DWORD timestampStatus;
    static DWORD authenticodeStatus;

    // Defaults model a platform without the time-stamp policy: that call fails with
    // ERROR_FILE_NOT_FOUND, and the Authenticode policy succeeds with status 0.
    static void Reset()
    {
        timestampCalls = authenticodeCalls = 0;
        timestampResult = FALSE;
        timestampLastError = ERROR_FILE_NOT_FOUND;
        timestampStatus = authenticodeStatus = 0;
    }
    static BOOL WINAPI Call(LPCSTR policy, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA,
                            PCERT_CHAIN_POLICY_STATUS status)
    {
        // Policy identifiers are small integers cast to LPCSTR, so comparing pointers compares
        // identifiers.
        if (policy == CERT_CHAIN_POLICY_AUTHENTICODE_TS) {
            ++timestampCalls;
            status->dwError = timestampStatus;
            SetLastError(timestampLastError);
            return timestampResult;
        }
        if (policy == CERT_CHAIN_POLICY_AUTHENTICODE) {
            ++authenticodeCalls;
            status->dwError = authenticodeStatus;
            // The Authenticode policy call always succeeds here; only its status varies.
            return TRUE;
        }
        // Any other policy fails as an invalid parameter.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
};
// Out-of-class definitions give these static members storage; they are zero until Reset runs.
int FakePolicy::timestampCalls;
int FakePolicy::authenticodeCalls;
BOOL FakePolicy::timestampResult;
DWORD FakePolicy::timestampLastError;
DWORD FakePolicy::timestampStatus;
DWORD FakePolicy::authenticodeStatus;

TEST(AuthenticodeTimestampPolicy, PlatformAnswerIsUsedWhereThePolicyExists)
{
    // The fake never reads the chain, so an empty one will do; only TrustStatus is set later to
    // add a chain error.
    CERT_CHAIN_CONTEXT chain = {};
    chain.cbSize = sizeof(chain);
    DWORD error = 0;

    FakePolicy::Reset();
    // The time-stamp policy answers CERT_E_EXPIRED: that status is passed out and the fallback is
    // not called.
    FakePolicy::timestampResult = TRUE;
    FakePolicy::timestampStatus = static_cast<DWORD>(CERT_E_EXPIRED);
    EXPECT_TRUE(internal::VerifyAuthenticodeTimestampPolicyWith(&FakePolicy::Call, &chain, &error));
    EXPECT_EQ(static_cast<DWORD>(CERT_E_EXPIRED), error);
    EXPECT_EQ(0, FakePolicy::authenticodeCalls);

    FakePolicy::Reset();
    // A failure other than ERROR_FILE_NOT_FOUND makes the layer return false without falling back.
    FakePolicy::timestampLastError = ERROR_OUTOFMEMORY;
    EXPECT_FALSE(internal::VerifyAuthenticodeTimestampPolicyWith(&FakePolicy::Call, &chain, &error));
    EXPECT_EQ(0, FakePolicy::authenticodeCalls) << "only a missing policy is answered otherwise";
}

TEST(AuthenticodeTimestampPolicy, MissingPolicyIsAnsweredFromAnErrorFreeChain)
{
    CERT_CHAIN_CONTEXT chain = {};
    chain.cbSize = sizeof(chain);
    DWORD error = 0xFFFFFFFF;

    FakePolicy::Reset();
    // The default fake fails with ERROR_FILE_NOT_FOUND, so the layer calls the Authenticode policy
    // once and passes out its status 0.
    EXPECT_TRUE(internal::VerifyAuthenticodeTimestampPolicyWith(&FakePolicy::Call, &chain, &error));
    EXPECT_EQ(0u, error);
    EXPECT_EQ(1, FakePolicy::authenticodeCalls);

    FakePolicy::Reset();
    FakePolicy::authenticodeStatus = static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
    EXPECT_TRUE(internal::VerifyAuthenticodeTimestampPolicyWith(&FakePolicy::Call, &chain, &error));
    EXPECT_EQ(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), error);

    // A chain with errors never passes, even when the fallback policy overlooks them.
    FakePolicy::Reset();
    // A partial-chain error bit turns the answer into CERT_E_CHAINING though the fallback reports
    // 0.
    chain.TrustStatus.dwErrorStatus = CERT_TRUST_IS_PARTIAL_CHAIN;
    EXPECT_TRUE(internal::VerifyAuthenticodeTimestampPolicyWith(&FakePolicy::Call, &chain, &error));
    EXPECT_EQ(static_cast<DWORD>(CERT_E_CHAINING), error);
}

// ---------------------------------------------------------------------------------------------
// Module of an address.

TEST_F(CodeTrust, ModuleOfAddressFindsTheContainingModule)
{
    wchar_t path[MAX_PATH] = {};
    // A static variable lives in the test executable's image, so its address belongs to that
    // module.
    static int inThisExe = 0;
    ASSERT_EQ(0u, GetModuleOfAddress(&inThisExe, path));
    wchar_t expected[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, expected, MAX_PATH);
    // Compared case-insensitively, as the returned name may differ in case from
    // GetModuleFileNameW's.
    EXPECT_EQ(0, _wcsicmp(expected, path));

    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    // An export of kernel32 gives an address inside that module; expected is reused for its path.
    const void* inKernel = reinterpret_cast<const void*>(GetProcAddress(kernel, "GetTickCount"));
    wchar_t kernelPath[MAX_PATH] = {};
    GetModuleFileNameW(kernel, expected, MAX_PATH);
    ASSERT_EQ(0u, GetModuleOfAddress(inKernel, kernelPath));
    EXPECT_EQ(0, _wcsicmp(expected, kernelPath));

    // Either null argument gives 87.
    EXPECT_EQ(87u, GetModuleOfAddress(nullptr, path));
    EXPECT_EQ(87u, GetModuleOfAddress(&inThisExe, nullptr));
}

TEST_F(CodeTrust, AddressOutsideEveryModuleIsInvalidParameter)
{
    MachineTrustState state;
    // Freshly allocated private pages belong to no loaded module.
    void* heap = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(nullptr, heap);
    wchar_t path[MAX_PATH] = {};
    // The lookup answers 5 and leaves the path empty, while CheckCallerModuleTrust reports the
    // same address as 87, as for null.
    EXPECT_EQ(5u, GetModuleOfAddress(heap, path));
    EXPECT_EQ(L'\0', path[0]);
    EXPECT_EQ(87u, CheckCallerModuleTrust(heap));
    EXPECT_EQ(87u, CheckCallerModuleTrust(nullptr));
    VirtualFree(heap, 0, MEM_RELEASE);
}

TEST_F(CodeTrust, CallerModuleTrustChecksTheModuleFile)
{
    MachineTrustState state;
    HMODULE trusted = LoadLibraryW(Signed(L"sample_trusted.dll").c_str());
    ASSERT_NE(nullptr, trusted);
    // An exported function's address lies in the module's image, which the caller check maps back
    // to its file.
    const void* inTrusted = reinterpret_cast<const void*>(GetProcAddress(trusted, "TrustSampleValue"));
    ASSERT_NE(nullptr, inTrusted);
    EXPECT_EQ(0u, CheckCallerModuleTrust(inTrusted));
    FreeLibrary(trusted);

    static int inThisExe = 0;
    EXPECT_EQ(5u, CheckCallerModuleTrust(&inThisExe)) << "the test executable is not signed";

    // An unsigned module of a 283-character name, whose name cut to the room of 259 is a trusted copy.
    TestUtil::ScratchDir dir;
    const std::wstring folder = dir.File(std::wstring(229 - dir.Path().size(), L'f'));
    const std::wstring longName = L"\\\\?\\" + folder + L"\\" + std::wstring(48, L'm') + L".dll";
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(Signed(L"sample_unsigned.dll").c_str(), longName.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(Signed(L"sample_trusted.dll").c_str(), longName.substr(4, 259).c_str(), FALSE));
    HMODULE cut = LoadLibraryW(longName.c_str());
    ASSERT_NE(nullptr, cut);
    // The loaded module is the unsigned file, so the check must not pass though a trusted file
    // sits at the cut name.
    EXPECT_NE(0u, CheckCallerModuleTrust(reinterpret_cast<const void*>(GetProcAddress(cut, "TrustSampleValue"))));
    FreeLibrary(cut);
    // Only the long-named copy is deleted here.
    DeleteFileW(longName.c_str());
}

// ---------------------------------------------------------------------------------------------
// Platform core registration and the outside validation service.

TEST_F(CodeTrust, PlatformCoreVersionFromRegistry)
{
    MachineTrustState state;
    {
        // In its own scope so this verifier runs before any value is written.
        CTrustVerifier verifier;
        EXPECT_EQ(0u, verifier.PlatformCoreVersion()) << "no platform core";
        EXPECT_EQ(nullptr, verifier.ValidationInterface());
    }
    struct Case {
        const wchar_t* text;
        DWORD version;
        DWORD flags;
    };
    // Each text is written as system_core_version and read by a fresh verifier. Per this table
    // "15.5", "15.7" and "16.4" give 1505, 1507 and 1604 with flags 512, while "16.0", "15.4",
    // "15.3", "14.9", "abc" and "15" each give 1504 with flags 4.
    const Case cases[] = {{L"16.0", 1504, 4},  {L"15.7", 1507, 512}, {L"15.4", 1504, 4}, {L"15.5", 1505, 512},
                          {L"16.4", 1604, 512}, {L"15.3", 1504, 4},  {L"14.9", 1504, 4}, {L"abc", 1504, 4},
                          {L"15", 1504, 4}};
    for (const Case& c : cases) {
        MachineTrustState::SetHalvarText(L"system_core_version", c.text);
        // A new verifier per case, so nothing from an earlier value carries over.
        CTrustVerifier verifier;
        EXPECT_EQ(c.version, verifier.PlatformCoreVersion()) << c.text;
        EXPECT_EQ(c.flags, verifier.ValidationRequestFlags()) << c.text;
    }
    const DWORD number = 1507;
    // The same number as REG_DWORD is not taken as text and gives 1504.
    MachineTrustState::SetHalvarValue(L"system_core_version", REG_DWORD, &number, sizeof(number));
    CTrustVerifier wrongType;
    EXPECT_EQ(1504u, wrongType.PlatformCoreVersion());
}

class ValidationService : public CodeTrust {
protected:
    // The test validation DLL is driven through environment variables: status and capability are
    // set, and the call count and last flags cleared so each check's record reads afresh.
    void SetAnswer(DWORD status, DWORD capability)
    {
        SetEnvironmentVariableW(L"TELVANA_OVGATE_STATUS", std::to_wstring(status).c_str());
        SetEnvironmentVariableW(L"TELVANA_OVGATE_CAPABILITY", std::to_wstring(capability).c_str());
        SetEnvironmentVariableW(L"TELVANA_OVGATE_CALLS", nullptr);
        SetEnvironmentVariableW(L"TELVANA_OVGATE_LAST_FLAGS", nullptr);
    }
    // Returns the variable's text, or an empty string when it is unset, since the buffer starts
    // zeroed.
    static std::wstring Env(const wchar_t* name)
    {
        wchar_t text[MAX_PATH] = {};
        GetEnvironmentVariableW(name, text, MAX_PATH);
        return text;
    }
    // Writes the core version and points the 64-bit install folder at a test folder such as
    // ovgate_signed.
    static void Register(const wchar_t* version, const wchar_t* ovgateFolder)
    {
        MachineTrustState::SetHalvarText(L"system_core_version", version);
        MachineTrustState::SetHalvarText(L"szInstallDir64", Signed(ovgateFolder));
    }
};

TEST_F(ValidationService, AnswerCountsOnlyWithTheCapabilityOfTheCoreVersion)
{
    MachineTrustState state;
    const std::wstring unsignedFile = Signed(L"sample_unsigned.dll");

    Register(L"16.0", L"ovgate_signed");
    // Text 16.0 maps to 1504 with flags 4 per the registry test, which is the flags value read
    // back below.
    CTrustVerifier legacy;
    ASSERT_NE(nullptr, legacy.ValidationInterface());
    SetAnswer(2, 1);
    // The unsigned file can pass only through the service's answer; the flags and path it was
    // asked with are then read back.
    EXPECT_EQ(0u, legacy.CheckFile(unsignedFile.c_str()));
    EXPECT_EQ(L"4", Env(L"TELVANA_OVGATE_LAST_FLAGS"));
    EXPECT_EQ(unsignedFile, Env(L"TELVANA_OVGATE_LAST_PATH"));
    SetAnswer(2, 8);
    EXPECT_EQ(5u, legacy.CheckFile(unsignedFile.c_str())) << "capability 8 needs core 1505";
    // The count reads 1 after the reset, so the service was asked once for this check yet its
    // answer did not count.
    EXPECT_EQ(L"1", Env(L"TELVANA_OVGATE_CALLS"));
    EXPECT_EQ(0u, legacy.CheckFile(Signed(L"sample_trusted.dll").c_str())) << "the local check still runs";
    SetAnswer(0, 1);
    // Status 0 with capability 1 does not let the file pass.
    EXPECT_EQ(5u, legacy.CheckFile(unsignedFile.c_str()));

    // Core 15.7 sends flags 512 and accepts capability 8 but not capability 1.
    Register(L"15.7", L"ovgate_signed");
    CTrustVerifier current;
    ASSERT_NE(nullptr, current.ValidationInterface());
    SetAnswer(2, 8);
    EXPECT_EQ(0u, current.CheckFile(unsignedFile.c_str()));
    EXPECT_EQ(L"512", Env(L"TELVANA_OVGATE_LAST_FLAGS"));
    SetAnswer(2, 1);
    EXPECT_EQ(5u, current.CheckFile(unsignedFile.c_str()));
    SetAnswer(3, 0);
    // Asking the service directly with status 3 gives 5.
    EXPECT_EQ(5u, current.AskValidationService(unsignedFile.c_str()));
}

TEST_F(ValidationService, UnsignedOrAlteredValidationDllIsNotUsed)
{
    MachineTrustState state;
    // The answer is set before registering, so a loaded DLL of any of these folders could let
    // files pass.
    SetAnswer(2, 9);
    Register(L"15.7", L"ovgate_unsigned");
    CTrustVerifier unsignedDll;
    // Without an interface the unsigned sample gets 5 from the local check alone.
    EXPECT_EQ(nullptr, unsignedDll.ValidationInterface());
    EXPECT_EQ(5u, unsignedDll.CheckFile(Signed(L"sample_unsigned.dll").c_str()));

    Register(L"15.7", L"ovgate_tampered");
    CTrustVerifier tampered;
    EXPECT_EQ(nullptr, tampered.ValidationInterface());
    // A valid signature of a publisher that the built-in data does not name.
    Register(L"15.7", L"ovgate_other_publisher");
    CTrustVerifier otherPublisher;
    EXPECT_EQ(nullptr, otherPublisher.ValidationInterface());
}

TEST_F(ValidationService, NoPlatformCoreMeansNoValidationDll)
{
    MachineTrustState state;
    TestUtil::ScratchDir dir;
    // A signed copy in the current directory shows the lookup never uses that directory.
    ASSERT_TRUE(CopyFileW(Signed(L"ovgate_signed\\Ovgate.dll").c_str(), dir.File(L"Ovgate.dll").c_str(), FALSE));
    wchar_t previous[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(dir.Path().c_str()));
    {
        CTrustVerifier verifier;
        EXPECT_EQ(nullptr, verifier.ValidationInterface());
    }
    // With the key but no install folder the current directory is still never looked in.
    MachineTrustState::SetHalvarValue(nullptr, 0, nullptr, 0);
    {
        CTrustVerifier verifier;
        // The key exists with no values, so the version is 1504 as for unreadable text.
        EXPECT_EQ(1504u, verifier.PlatformCoreVersion());
        EXPECT_EQ(nullptr, verifier.ValidationInterface());
    }
    // Restored last, since the verifiers above must run with the scratch directory current.
    SetCurrentDirectoryW(previous);
}

TEST_F(ValidationService, InterfaceLookupSearchesInstallFolderThenBesideTheModule)
{
    MachineTrustState state;
    void* out = reinterpret_cast<void*>(1);
    // A 260-character name is refused with 87, and out is reset to null though it was preset to 1.
    EXPECT_EQ(87u, NotComDllGetInterface(std::wstring(260, L'a').c_str(), "KvlValidationControl", &out, nullptr));
    EXPECT_EQ(nullptr, out);

    out = nullptr;
    EXPECT_EQ(0u, NotComDllGetInterface(Signed(L"ovgate_signed\\Ovgate.dll").c_str(), "KvlValidationControl", &out,
                                        nullptr));
    EXPECT_NE(nullptr, out);
    // The unsigned DLL returns TRUST_E_NOSIGNATURE and resets out.
    EXPECT_EQ(static_cast<DWORD>(TRUST_E_NOSIGNATURE),
              NotComDllGetInterface(Signed(L"ovgate_unsigned\\Ovgate.dll").c_str(), "KvlValidationControl", &out,
                                    nullptr));
    EXPECT_EQ(nullptr, out);
    // An intact signature under a root nobody trusts is refused before anything is loaded.
    EXPECT_EQ(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT),
              NotComDllGetInterface(Signed(L"ovgate_untrusted_root\\Ovgate.dll").c_str(), "KvlValidationControl",
                                    &out, nullptr));
    EXPECT_EQ(nullptr, out);

    // Not in the install folder: beside the given module.
    TestUtil::ScratchDir empty;
    TestUtil::ScratchDir beside;
    // The install folder exists but holds no Ovgate.dll, so the search goes on to host's folder.
    MachineTrustState::SetHalvarText(L"szInstallDir64", empty.Path());
    ASSERT_TRUE(CopyFileW(Signed(L"ovgate_signed\\Ovgate.dll").c_str(), beside.File(L"Ovgate.dll").c_str(), FALSE));
    // An unsigned sample loaded only to give a module whose folder is searched.
    ASSERT_TRUE(CopyFileW(Signed(L"sample_unsigned.dll").c_str(), beside.File(L"host.dll").c_str(), FALSE));
    HMODULE host = LoadLibraryW(beside.File(L"host.dll").c_str());
    ASSERT_NE(nullptr, host);
    EXPECT_EQ(0u, NotComDllGetInterface(L"Ovgate.dll", "KvlValidationControl", &out, host));
    EXPECT_NE(nullptr, out);
    // A missing install folder also leads to the module's folder.
    MachineTrustState::SetHalvarText(L"szInstallDir64", empty.File(L"missing"));
    EXPECT_EQ(0u, NotComDllGetInterface(L"Ovgate.dll", "KvlValidationControl", &out, host)) << "no install folder";
    MachineTrustState::SetHalvarText(L"szInstallDir64", empty.Path());
    // Beside the executable there is none.
    EXPECT_NE(0u, NotComDllGetInterface(L"Ovgate.dll", "KvlValidationControl", &out, nullptr));
    EXPECT_EQ(nullptr, out);
    FreeLibrary(host);
    // A host link in the install folder: the file it names is verified and loaded by its own name.
    ASSERT_TRUE(CopyFileW(Signed(L"ovgate_signed\\Ovgate.dll").c_str(), empty.File(L"real.dll").c_str(), FALSE));
    // Creates a symbolic link Ovgate.dll to real.dll in the install folder, then polls up to 100
    // times at 50 ms, about 5 seconds, until it appears.
    TestUtil::RunCommand(L"Z:\\bin\\ln -s real.dll Ovgate.dll", 0, empty.Path().c_str());
    for (int i = 0; i < 100 && !TestUtil::FileExists(empty.File(L"Ovgate.dll")); ++i) Sleep(50);
    EXPECT_EQ(0u, NotComDllGetInterface(L"Ovgate.dll", "KvlValidationControl", &out, nullptr));
    // The loaded module is found by the name real.dll.
    EXPECT_NE(nullptr, GetModuleHandleW(L"real.dll")) << "mapped under the link's name";
}

TEST_F(ValidationService, InstallDirIsJoinedWithTheFileName)
{
    MachineTrustState state;
    wchar_t buffer[MAX_PATH];
    // With no key there is no folder to join, so the call returns false.
    EXPECT_FALSE(GetHalvarInstallDir(false, L"Ovgate.dll", buffer, MAX_PATH));
    MachineTrustState::SetHalvarText(L"szInstallDir64", L"C:\\Core64");
    MachineTrustState::SetHalvarText(L"szInstallDir32", L"C:\\Core32");
    // false selects szInstallDir64 and true szInstallDir32; a backslash joins folder and file
    // name.
    ASSERT_TRUE(GetHalvarInstallDir(false, L"Ovgate.dll", buffer, MAX_PATH));
    EXPECT_STREQ(L"C:\\Core64\\Ovgate.dll", buffer);
    ASSERT_TRUE(GetHalvarInstallDir(true, L"Ovgate.dll", buffer, MAX_PATH));
    EXPECT_STREQ(L"C:\\Core32\\Ovgate.dll", buffer);
    wchar_t small[14];
    // A 14-character buffer takes 13 characters plus the terminator, C:\Core64\Ovg, and the call
    // still returns true.
    ASSERT_TRUE(GetHalvarInstallDir(false, L"Ovgate.dll", small, 14));
    EXPECT_STREQ(L"C:\\Core64\\Ovg", small);
}

} // namespace
