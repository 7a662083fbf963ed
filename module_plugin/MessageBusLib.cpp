#include "MessageBusShim.h"

#include "ModuleStatus.h"
#include "dll/SharedLibrary.h"
#include "performance/PerfTimer.h"

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace Taliro {

namespace {

constexpr const wchar_t* kSource = L"MessageBusLib";
constexpr unsigned long kVersionNumber = 1006000;

const LibraryDescription& BusLibraryDescription()
{
    static const LibraryDescription description{L"Quorra.dll", {L"$(App.Folder)", L"$(Tessel.InstallDir)"}};
    return description;
}

const LibraryDescription& g_busLibraryDescription = BusLibraryDescription();

// References dropped on a thread that the library's code would return to, and bus ends that could
// not be parked. They are kept, so the library stays loaded for the process: no other end could
// tell when that thread, or a thread of the library's own, is out of its code.
void Keep(const std::shared_ptr<void>& object) noexcept
{
    try {
        static std::mutex* lock = new std::mutex();
        static auto* kept = new std::vector<std::shared_ptr<void>>(); // not released at exit either
        std::lock_guard<std::mutex> guard(*lock);
        kept->push_back(object);
    } catch (...) {
        new (std::nothrow) std::shared_ptr<void>(object);
    }
}

// Once an end is left for the host's next call, the bus still holds this image's callbacks (the
// subscriptions and the reply callback not yet withdrawn) and the parked work is its code; that
// call may never come, and the host may free the DLL first, even from inside a callback. So from
// then on the image stays mapped for the process, as the bus library does: the bus finds the
// ended module's tokens gone, never freed code or a later copy's handlers.
void PinThisImage() noexcept
{
    static std::atomic<bool> pinned{false};
    if (pinned.load()) return;
    HMODULE self = nullptr;
    const auto address = reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&PinThisImage));
    // A reference never given back serves where pinning is refused.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN, address, &self) ||
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &self))
        pinned.store(true);
}

// An end left for later: this image and the bus library (when loaded here) stay for the process.
void KeepLoaded(const std::shared_ptr<SharedLibrary>& library) noexcept
{
    PinThisImage();
    if (library) Keep(library);
}

// Bus calls handed on by threads inside bus callbacks. Never run at process exit: what is parked
// then is kept, as the library is.
struct ParkedWork {
    std::mutex lock;
    std::deque<std::function<void()>> work;
    bool running = false; // by one thread at a time, in order; another goes on without waiting
};

ParkedWork& Parked()
{
    static ParkedWork* parked = new ParkedWork();
    return *parked;
}

// Takes the work from `work`; when it cannot be queued it is kept, never run.
void Park(std::function<void()>& work) noexcept
{
    try {
        ParkedWork& parked = Parked();
        std::lock_guard<std::mutex> guard(parked.lock);
        parked.work.push_back(std::move(work)); // left as it was when this throws
    } catch (...) {
        new (std::nothrow) std::function<void()>(std::move(work));
    }
}

void ReleaseHandle(const MessageBusFunctions* functions, void* handle) noexcept
{
    try {
        unsigned long status = functions->releaseHandle(handle);
        if (status != MODULE_STATUS_SUCCESS)
            TALIRO_LOG(2, kSource, L"Taliro::MessageBusLib::~MessageBusLib",
                       L"Failed to release message bus. Error code %ls(%lu).", GetStatusName(status), status);
    } catch (...) {
    }
}

} // namespace

MessageBusLib::MessageBusLib(std::shared_ptr<SharedLibrary> library, std::shared_ptr<MessageBusShim> inner)
    : m_library(std::move(library))
{
    internal::PerfTimer timer(L"MessageBusLib::MessageBusLib");
    if (!m_library) m_library = std::make_shared<SharedLibrary>(BusLibraryDescription());

    auto createObject = m_library->importedFunctions().createObject;
    m_functions = createObject ? static_cast<const MessageBusFunctions*>(createObject(kVersionNumber)) : nullptr;
    if (!internal::IsCompleteTable(m_functions)) {
        TALIRO_LOG(4, kSource, L"Taliro::MessageBusLib::MessageBusLib",
                   L"Failed to get message bus functions object. Throwing ModuleException.");
        throw ModuleException("Failed to get message bus functions object");
    }

    unsigned long status = m_functions->getHandle(&m_handle);
    if (status != MODULE_STATUS_SUCCESS) {
        TALIRO_LOG(4, kSource, L"Taliro::MessageBusLib::MessageBusLib",
                   L"Failed to get message bus handle. Error code: %ls(%lu). Throwing ModuleException.",
                   GetStatusName(status), status);
        throw ModuleException("Failed to get message bus handle");
    }

    // From here on the handle is ours: a failure before the constructor completes releases it,
    // since no destructor will.
    try {
        m_inner = inner ? std::move(inner) : std::shared_ptr<MessageBusShim>(new MessageBusShimImpl(m_handle, m_functions));
        timer.stop();
    } catch (...) {
        m_inner.reset();
        releaseHandle();
        throw;
    }
}

MessageBusLib::~MessageBusLib()
{
    // The last share went on a thread inside one of the bus's callbacks (a handler's call into a
    // module that has gone since): the bus may wait in its release for this very thread. The
    // withdrawal and the release are parked in their order; the library stays loaded.
    if (internal::InsideBusCallback()) {
        KeepLoaded(m_library);
        std::function<void()> end;
        try {
            end = [inner = m_inner, functions = m_functions, handle = m_handle]() mutable {
                inner.reset();
                if (handle) ReleaseHandle(functions, handle);
            };
            m_inner.reset();
        } catch (...) {
            Keep(m_inner);
        }
        m_handle = nullptr;
        if (end) Park(end);
    }
    m_inner.reset();
    releaseHandle();
    m_library.reset();
}

void MessageBusLib::releaseHandle()
{
    if (m_handle) ReleaseHandle(m_functions, std::exchange(m_handle, nullptr));
}

bool MessageBusLib::endCall(const std::shared_ptr<MessageBusShim>& shim,
                            const std::function<void(MessageBusShim&)>& call)
{
    auto* owned = dynamic_cast<MessageBusLib*>(shim.get());
    if (!owned || !internal::InsideBusCallback()) {
        call(*shim);
        return false;
    }
    KeepLoaded(owned->m_library); // this thread returns into the library's code
    try {
        std::function<void()> work = [shim, call] { call(*shim); };
        Park(work);
    } catch (...) {
    }
    return true;
}

void internal::RunParkedBusWork() noexcept
{
    if (InsideBusCallback()) return;
    try {
        ParkedWork& parked = Parked();
        {
            std::lock_guard<std::mutex> guard(parked.lock);
            if (parked.running || parked.work.empty()) return;
            parked.running = true;
        }
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard<std::mutex> guard(parked.lock);
                if (parked.work.empty()) {
                    parked.running = false;
                    return;
                }
                work = std::move(parked.work.front());
                parked.work.pop_front();
            }
            // What the work holds goes with it, here: a last share of a bus ends on this thread.
            try {
                work();
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

unsigned long MessageBusLib::publish(const std::shared_ptr<Message>& message) { return m_inner->publish(message); }

unsigned long MessageBusLib::request(const std::shared_ptr<Message>& message, unsigned long long index,
                                     void* context, unsigned long long value)
{
    return m_inner->request(message, index, context, value);
}

unsigned long MessageBusLib::unregisterReplyCallback() { return m_inner->unregisterReplyCallback(); }

unsigned long MessageBusLib::subscribe(const std::wstring& name, void* context)
{
    return m_inner->subscribe(name, context);
}

unsigned long MessageBusLib::subscribeFilter(const std::wstring& pattern, void* context)
{
    return m_inner->subscribeFilter(pattern, context);
}

unsigned long MessageBusLib::unsubscribe(unsigned long id) { return m_inner->unsubscribe(id); }

} // namespace Taliro
