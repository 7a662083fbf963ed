// A service's configuration, kept before registration removes the service, so that a run that
// fails afterwards can install it again as it found it. Kept is what the service manager gives:
// type, start type (and delayed start, where the manager knows it), error control, binary path,
// load order group, dependencies, account, display name and description. Not kept: the account's
// password (never given out: an account that needs one is installed again without it), failure
// actions and security; the service comes back stopped.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace Platform {

class SavedService {
public:
    SavedService() = default;
    // The configuration points into its own buffers.
    SavedService(const SavedService&) = delete;
    SavedService& operator=(const SavedService&) = delete;

    // Keeps the configuration of the service <name> when one is installed. The Win32 error when
    // it is there but cannot be read (Restore then answers it, unless the service is still there).
    DWORD Save(const std::wstring& name);
    // Installs the saved service again unless it is still there (and not marked for deletion).
    // ERROR_SUCCESS when it is there afterwards, or none was found; else why it is not (say
    // ERROR_SERVICE_MARKED_FOR_DELETE while someone still holds the removed one open).
    DWORD Restore() const;

private:
    std::wstring m_name;
    bool m_found = false;
    DWORD m_saveError = ERROR_SUCCESS;
    std::vector<BYTE> m_config;       // QUERY_SERVICE_CONFIGW and the texts it points at
    std::vector<BYTE> m_description;  // SERVICE_DESCRIPTIONW, or empty when not given
    std::vector<BYTE> m_delayed;      // SERVICE_DELAYED_AUTO_START_INFO, or empty when not given
};

} // namespace Platform
