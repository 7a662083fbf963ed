#include "Platform/SavedService.h"

#include "Platform/Handles.h"

namespace Platform {

namespace {

// Runs a service query into a buffer it grows to the size asked; the Win32 error.
template <typename Query>
DWORD QueryInto(std::vector<BYTE>& buffer, Query query)
{
    buffer.assign(1024, 0);
    for (;;) {
        DWORD needed = 0;
        if (query(buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) return ERROR_SUCCESS;
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) return error;
        buffer.assign(needed, 0);
    }
}

const wchar_t* NullIfEmpty(const wchar_t* text) { return text && *text ? text : nullptr; }

// ERROR_SUCCESS while the service is installed and not marked for deletion, as far as can be told.
DWORD StillThere(const std::wstring& name)
{
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return GetLastError();
    ServiceHandle service(OpenServiceW(manager.Get(), name.c_str(), SERVICE_CHANGE_CONFIG));
    if (!service) {
        // There, and out of reach: a caller that may not change it did not remove it either.
        const DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED ? ERROR_SUCCESS : error;
    }
    // One only waiting for its last handle to go refuses any change.
    return ChangeServiceConfigW(service.Get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
}

} // namespace

DWORD SavedService::Save(const std::wstring& name)
{
    m_name = name;
    m_found = false;
    m_saveError = ERROR_SUCCESS;
    m_config.clear();
    m_description.clear();
    m_delayed.clear();
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return GetLastError();
    ServiceHandle service(OpenServiceW(manager.Get(), name.c_str(), SERVICE_QUERY_CONFIG));
    DWORD error = service ? ERROR_SUCCESS : GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return ERROR_SUCCESS;
    if (error == ERROR_SUCCESS) {
        error = QueryInto(m_config, [&](BYTE* data, DWORD size, DWORD* needed) {
            return QueryServiceConfigW(service.Get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(data), size, needed);
        });
    }
    if (error == ERROR_SUCCESS) {
        // Not every service manager gives these (Wine knows no delayed start): kept where it does.
        for (auto level : {std::make_pair(SERVICE_CONFIG_DESCRIPTION, &m_description),
                           std::make_pair(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &m_delayed)}) {
            if (QueryInto(*level.second, [&](BYTE* data, DWORD size, DWORD* needed) {
                    return QueryServiceConfig2W(service.Get(), level.first, data, size, needed);
                }) != ERROR_SUCCESS)
                level.second->clear();
        }
    } else {
        m_config.clear();
    }
    // Found only once all is read: a save cut short by an exception leaves nothing to restore.
    m_found = true;
    return m_saveError = error;
}

DWORD SavedService::Restore() const
{
    if (!m_found) return ERROR_SUCCESS;
    const DWORD there = StillThere(m_name);
    if (there != ERROR_SERVICE_DOES_NOT_EXIST) return there;
    if (m_saveError != ERROR_SUCCESS) return m_saveError;
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) return GetLastError();
    const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(m_config.data());
    ServiceHandle service(CreateServiceW(manager.Get(), m_name.c_str(), c->lpDisplayName, SERVICE_CHANGE_CONFIG,
                                         c->dwServiceType, c->dwStartType, c->dwErrorControl, c->lpBinaryPathName,
                                         NullIfEmpty(c->lpLoadOrderGroup), nullptr, NullIfEmpty(c->lpDependencies),
                                         NullIfEmpty(c->lpServiceStartName), nullptr));
    if (!service) return GetLastError();
    // Best effort: the service is back whatever these answer.
    if (!m_description.empty())
        ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_DESCRIPTION, const_cast<BYTE*>(m_description.data()));
    if (!m_delayed.empty())
        ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                              const_cast<BYTE*>(m_delayed.data()));
    return ERROR_SUCCESS;
}

} // namespace Platform
