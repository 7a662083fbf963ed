/*
 * Replaces the global operator new and delete so tests can count live allocations, make one
 * allocation of a chosen size throw, and keep freed blocks of a chosen size filled with a fixed
 * byte instead of freeing them. A static object built at load gives each test process its own log
 * folder with every level enabled. MachineState holds two named machine-wide mutexes, trusts the
 * test root and clears the framework's registry key, and its destructor undoes each registry
 * change it recorded. The other helpers find and read log files, launch a process with a timeout
 * and parse its name=value result file.
 */
#include "PluginTestSupport.h"

#include "TestPki.h"
#include "TestUtil.h"

#include "Lumetra/ObfuscatedIniReader.h"
#include "Lumetra/ObfuscatedRegKey.h"
#include "Lumetra/PathUtils.h"

#include <shlobj.h>

#include "ETWLogging/LogFront.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>

namespace {

// Size of the one allocation to fail next; zero means disarmed.
std::atomic<size_t> g_failSize{0};
// Successful allocations minus deletes of non-null pointers; signed, so extra deletes show as a
// negative value.
std::atomic<long long> g_live{0};
// Block size to poison on delete; zero turns poisoning off.
std::atomic<size_t> g_poisonSize{0};

} // namespace

// The replacement pair below allocates with malloc and frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t bytes)
{
    size_t armed = g_failSize.load();
    // The compare-exchange disarms the trigger, so only one allocation fails even when threads
    // race. After FailNextAllocationOf(48), the first 48-byte new throws and resets the size to 0,
    // and the next one succeeds. A failed allocation is not counted as live.
    if (armed && armed == bytes && g_failSize.compare_exchange_strong(armed, 0)) throw std::bad_alloc();
    // A zero-byte request asks malloc for one byte, so new still returns a distinct non-null
    // pointer.
    void* memory = std::malloc(bytes ? bytes : 1);
    if (!memory) throw std::bad_alloc();
    ++g_live;
    return memory;
}

void operator delete(void* memory) noexcept
{
    if (!memory) return;
    --g_live;
    // A block whose CRT size equals the poisoned size is overwritten and never freed. Reads
    // through a dangling pointer then see the pattern rather than reused memory, and such blocks
    // stay allocated for the life of the process. Its delete is still counted.
    if (g_poisonSize && _msize(memory) == g_poisonSize) return (void)memset(memory, 0xDD, g_poisonSize);
    std::free(memory);
}

// The sized form takes the same path, so counting and poisoning apply to both forms.
void operator delete(void* memory, size_t) noexcept { operator delete(memory); }

namespace PluginTest {

namespace {
constexpr const wchar_t* kLoggingKey = L"SOFTWARE\\Orvane\\Logging";
constexpr const wchar_t* kMechanism = L"Logging Mechanism";
constexpr const wchar_t* kFrameworkKey = L"SOFTWARE\\ORVANE\\TESK";
constexpr const wchar_t* kBlockListKey = L"SOFTWARE\\Orvane\\Tesk\\List\\";
} // namespace

namespace {

// Every unit test process logs to its own folder, all levels; removed when the process ends.
struct ProcessLogSetup {
    const std::wstring app = TestUtil::UniqueName(L"PluginUnit");
    ProcessLogSetup()
    {
        EnableAllLevels(app, L"module_plugin_tests");
        ETWLogging::InitializeLogging(nullptr, app.c_str(), nullptr, nullptr, 1);
    }
    ~ProcessLogSetup() { TestUtil::RemoveTree(LogFolder(app, L"")); }
};

ProcessLogSetup& ProcessLogState()
{
    // A function-local static is built on first use, so ProcessLog works even before g_processLog
    // has been initialised.
    static ProcessLogSetup setup;
    return setup;
}

// Forces construction during static initialisation, so logging is set up before any test runs.
ProcessLogSetup& g_processLog = ProcessLogState();

} // namespace

std::wstring ProcessLog() { return ReadLog(ProcessLogState().app, L"module_plugin_tests"); }

void FailNextAllocationOf(size_t bytes) { g_failSize = bytes; }

long long LiveAllocations() { return g_live.load(); }
void PoisonFreedBlocksOf(size_t bytes) { g_poisonSize = bytes; }

// Returns an empty string when the ProgramData folder cannot be had. An empty exeBase yields the
// application's folder with a trailing backslash, which callers use to remove a whole application
// tree.
std::wstring LogFolder(const std::wstring& app, const std::wstring& exeBase)
{
    PWSTR programData = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData))) return L"";
    std::wstring folder = std::wstring(programData) + L"\\Orvane\\OVLOGS\\" + app + L"\\" + exeBase;
    CoTaskMemFree(programData);
    return folder;
}

// Loads log.ini, which may not exist yet, and writes Severity 1 under Config. The result reflects
// only that write, not whether the folder was created.
bool EnableAllLevels(const std::wstring& app, const std::wstring& exeBase)
{
    const std::wstring folder = LogFolder(app, exeBase);
    Lumetra::CreateDirectoryPath(folder.c_str(), nullptr);
    Lumetra::CObfuscatedIniReader ini(true);
    ini.Load(folder + L"\\log.ini");
    return ini.SetDWORDValue(L"Config", L"Severity", 1);
}

std::wstring ReadLog(const std::wstring& app, const std::wstring& exeBase)
{
    const std::wstring folder = LogFolder(app, exeBase);
    std::wstring text;
    WIN32_FIND_DATAW data;
    // Every .log file is appended in the order the search returns them. No match gives an empty
    // string.
    HANDLE find = FindFirstFileW((folder + L"\\*.log").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return text;
    do {
        std::string bytes = TestUtil::ReadFileBytes(folder + L"\\" + data.cFileName);
        // Files are read as UTF-16: a leading FF FE mark is skipped and an odd last byte is
        // dropped, so a 7-byte file with a mark yields (7 - 2) / 2 = 2 characters.
        size_t start = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE' ? 2 : 0;
        text.append(reinterpret_cast<const wchar_t*>(bytes.data() + start), (bytes.size() - start) / 2);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return text;
}

// Counts matching lines, not occurrences: a line holding the part twice counts once, and an empty
// part matches every line.
size_t CountLines(const std::wstring& log, const std::wstring& part)
{
    size_t count = 0;
    std::wistringstream lines(log);
    std::wstring line;
    while (std::getline(lines, line))
        if (line.find(part) != std::wstring::npos) ++count;
    return count;
}

MachineState::MachineState()
{
    m_mutex = CreateMutexW(nullptr, FALSE, L"TelvanaTests.PulseproxyMachineState");
    // Waits at most 120000 ms. An abandoned mutex still counts as owned, so a test process that
    // died holding it does not block the next. On timeout or failure the handle is dropped and the
    // test continues without the lock.
    DWORD wait = WaitForSingleObject(m_mutex, 120000);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        CloseHandle(m_mutex);
        m_mutex = nullptr;
    }
    // No trusted list of another test is installed while ours run: it would change who is trusted.
    m_trustMutex = CreateMutexW(nullptr, FALSE, L"TelvanaTests.TrustMachineState");
    wait = WaitForSingleObject(m_trustMutex, 120000);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        CloseHandle(m_trustMutex);
        m_trustMutex = nullptr;
    }
    TestPki::TrustTestRoot();
    // Only tests write the framework's key in this prefix: one left by an interrupted run would
    // change where the next run finds the bus and which versions it blocks.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kFrameworkKey);
    // The tree delete removes subkeys and values, then RegDeleteKeyW removes the emptied key
    // itself. Registry names are case-insensitive, so the block-list keys lie inside this key and
    // are removed too.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kFrameworkKey);
}

MachineState::~MachineState()
{
    // Restores the saved bytes and type only if UseFileLogger changed the value. If there was no
    // value before, it is deleted.
    if (m_setMechanism) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLoggingKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            if (m_hadMechanism)
                RegSetValueExW(key, kMechanism, 0, m_mechanismType, m_mechanism.data(),
                               static_cast<DWORD>(m_mechanism.size()));
            else
                RegDeleteValueW(key, kMechanism);
            RegCloseKey(key);
        }
    }
    // Newest first, so a key recorded after its parent is removed before the parent's tree.
    for (auto it = m_createdKeys.rbegin(); it != m_createdKeys.rend(); ++it)
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, it->c_str()), RegDeleteKeyW(HKEY_LOCAL_MACHINE, it->c_str());
    if (m_trustMutex) {
        ReleaseMutex(m_trustMutex);
        CloseHandle(m_trustMutex);
    }
    if (m_mutex) {
        ReleaseMutex(m_mutex);
        CloseHandle(m_mutex);
    }
}

bool MachineState::UseFileLogger()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLoggingKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr))
        return false;
    DWORD type = 0, size = 0;
    // Only the first call saves the original, so a later call cannot record the test's own value
    // as the one to restore. The first query only learns the size.
    if (!m_setMechanism && RegQueryValueExW(key, kMechanism, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        m_mechanism.resize(size);
        m_hadMechanism = RegQueryValueExW(key, kMechanism, nullptr, &type, m_mechanism.data(), &size) == 0;
        m_mechanismType = type;
    }
    RegCloseKey(key);
    // Set even when nothing was saved, so the destructor deletes a value that did not exist
    // before.
    m_setMechanism = true;
    Lumetra::CObfuscatedRegKey settings;
    return settings.Open(HKEY_LOCAL_MACHINE, kLoggingKey, KEY_ALL_ACCESS) == ERROR_SUCCESS &&
           settings.SetDWORDValue(kMechanism, 1) == ERROR_SUCCESS;
}

bool MachineState::SetInstallDir(const std::wstring& folder)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kFrameworkKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr))
        return false;
    // Recorded as soon as the key exists, so the destructor removes it even if a value write
    // fails.
    m_createdKeys.push_back(kFrameworkKey);
    // Includes the terminator: a 4-character folder gives (4 + 1) * 2 = 10 bytes.
    const DWORD bytes = static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t));
    bool ok = RegSetValueExW(key, L"Install Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()), bytes) == 0 &&
              RegSetValueExW(key, L"Install Dir32", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()), bytes) == 0;
    RegCloseKey(key);
    return ok;
}

bool MachineState::BlockVersion(const std::wstring& fileName, const std::wstring& valueName, const std::wstring& text)
{
    const std::wstring path = kBlockListKey + fileName;
    Lumetra::CObfuscatedRegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, path.c_str()) != ERROR_SUCCESS) return false;
    m_createdKeys.push_back(path);
    return key.SetStringValue(valueName.c_str(), text.c_str()) == ERROR_SUCCESS;
}

DWORD Run(const std::wstring& commandLine, DWORD milliseconds)
{
    // CreateProcessW may write to its command-line buffer, so it gets a modifiable copy.
    std::wstring command = commandLine;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 258;
    CloseHandle(pi.hThread);
    DWORD code = 259;
    // Returns 258 if the process cannot start. A process still running at the timeout is
    // terminated with 259, which is also the code left if the exit code cannot be read.
    if (WaitForSingleObject(pi.hProcess, milliseconds) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 259);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return code;
}

std::map<std::string, std::string> ReadResults(const std::wstring& path)
{
    std::map<std::string, std::string> results;
    std::istringstream lines(TestUtil::ReadFileBytes(path));
    std::string line;
    // Each line is split at its first '=', so "a=b=c" gives key a and value b=c. A trailing CR is
    // dropped, lines without '=' are skipped, and a later duplicate overwrites an earlier one.
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t equals = line.find('=');
        if (equals != std::string::npos) results[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return results;
}

std::wstring ExeFolder()
{
    std::wstring folder;
    // Callers append file names directly, as HostRun does with pulse_host.exe.
    Lumetra::GetModuleFolder(folder, true);
    return folder;
}

// An existing destination is overwritten.
bool Copy(const std::wstring& from, const std::wstring& to) { return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE; }

} // namespace PluginTest
