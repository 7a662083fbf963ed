/*
 * Exports the module's entry points as a table of plain functions that a host calls with a
 * ModuleHandle. Each entry point runs its body through Guarded, which first runs bus work parked
 * by callback threads and turns any exception into one status. A set of live handle addresses lets
 * a stale or foreign handle be refused before it is dereferenced. NewModule adds a handle and
 * DestroyModule takes it out before deleting the module. Initialize checks the arguments, builds
 * the properties, manager shim and bus client, then calls baseInitialize followed by the module's
 * initialize.
 */
#include "ModuleFunctions.h"

#include "MessageBusClient.h"
#include "MessageBusShim.h"
#include "ModuleStatus.h"

#include "ETWLogging/LogFront.h"

#include <mutex>
#include <utility>
#include <unordered_set>

namespace Taliro {

namespace {

constexpr const wchar_t* kSource = L"ModuleFunctions";

// Stored as each new handle's deleter; DestroyModule calls it only with a non-null module.
void DeleteModule(Module* module)
{
    if (module) delete module;
}

// Nothing leaves an entry point: whatever the body throws, logging included, becomes one status.
// The body is taken as it is (no std::function, which could allocate before the guard).
// First, the bus calls that threads inside bus callbacks left to the host's next call.
template <typename Body>
unsigned long Guarded(Body&& body) noexcept
{
    // Called outside the try because it is noexcept; on a thread inside a bus callback it returns
    // at once, so parked ends run only from a host call made outside every callback.
    internal::RunParkedBusWork();
    try {
        return body();
    } catch (...) {
        // Covers exceptions from validation, allocation, logging and the module itself, so none
        // crosses the plain-function boundary to the host.
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

// Handles given out and not yet destroyed. A handle the host no longer owns (destroyed already,
// or never ours) is refused by its address alone, never followed into freed memory. A destroyed
// handle's block is kept, emptied, and never freed: a later handle at the same address would
// make the host's stale handle a valid one again.
struct LiveHandles {
    std::mutex lock;
    std::unordered_set<const ModuleHandle*> handles;
};

LiveHandles& Live()
{
    // Never deleted, so the set outlives static destructors and an entry point called during
    // process exit still finds it.
    static LiveHandles* live = new LiveHandles(); // the host may call in until the process ends
    return *live;
}

bool IsLive(const ModuleHandle* handle)
{
    std::lock_guard<std::mutex> guard(Live().lock);
    // Only the address is looked up; the handle is not read until it is known to be live.
    return Live().handles.count(handle) != 0;
}

bool ValidHandle(ModuleHandle* handle, const wchar_t* function)
{
    // The module pointer is read only after IsLive succeeds, and DestroyModule erases a handle
    // before emptying it, so a handle being destroyed fails here.
    if (handle && IsLive(handle) && handle->module) return true;
    TALIRO_LOG(4, kSource, function, L"Invalid handle.");
    return false;
}

unsigned long NewModule(ModuleHandle** out, const wchar_t* moduleName)
{
    return Guarded([&]() -> unsigned long {
        if (!out) {
            TALIRO_LOG(4, kSource, L"Taliro::NewModule", L"Invalid handle address.");
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        // A null or empty name leaves logging as it is.
        if (moduleName && *moduleName) ETWLogging::InitializeLogging(nullptr, moduleName, nullptr, nullptr, 0);
        // Owned here until the handle holds it, so a failed handle allocation frees it.
        std::unique_ptr<Module> module(new PulseproxyImpl(nullptr));
        std::unique_ptr<ModuleHandle> handle(new ModuleHandle());
        handle->deleter = DeleteModule;
        {
            std::lock_guard<std::mutex> guard(Live().lock);
            // Registered before it takes the module: if the insert throws, both unique_ptrs free
            // their objects and nothing is left half made.
            Live().handles.insert(handle.get());
        }
        handle->module = module.release();
        *out = handle.release();
        return MODULE_STATUS_SUCCESS;
    });
}

unsigned long DestroyModule(ModuleHandle* handle)
{
    return Guarded([&]() -> unsigned long {
        bool owned = false;
        if (handle) {
            // Taken out first: of two calls racing to destroy one handle, only one frees it.
            std::lock_guard<std::mutex> guard(Live().lock);
            // erase answers 1 for only one caller; the second of two racing calls gets 0 and
            // returns MODULE_STATUS_INVALID_PARAMETER.
            owned = Live().handles.erase(handle) != 0;
        }
        if (!owned) {
            TALIRO_LOG(4, kSource, L"Taliro::DestroyModule", L"Invalid handle.");
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        // The module and deleter are moved out, but the handle's own memory is never freed, so the
        // host's stale pointer keeps being refused by address.
        Module* module = std::exchange(handle->module, nullptr);
        std::function<void(Module*)> deleter = std::move(handle->deleter);
        handle->deleter = nullptr;
        if (module && deleter) deleter(module);
        return MODULE_STATUS_SUCCESS;
    });
}

unsigned long Initialize(ModuleHandle* handle, const wchar_t* moduleName, const wchar_t* secondName,
                         unsigned long count, const wchar_t* const* keys, const wchar_t* const* values,
                         void* moduleManager, ModuleManagerCallback callback, bool hostBus, void* busHandle,
                         const MessageBusFunctions* busFunctions, const wchar_t* function)
{
    return Guarded([&]() -> unsigned long {
        if (!ValidHandle(handle, function)) return MODULE_STATUS_INVALID_PARAMETER;
        // With count 0, keys and values may be null; with count 2, keys[0], keys[1], values[0] and
        // values[1] must all be non-null, which the loop checks.
        bool validArguments = moduleName && secondName && (count == 0 || (keys && values));
        for (unsigned long i = 0; validArguments && i < count; ++i) validArguments = keys[i] && values[i];
        if (!validArguments) {
            TALIRO_LOG(4, kSource, function, L"Invalid module names or properties.");
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        // A module that is not a BaseModule gets no properties, manager or bus, only its own
        // initialize call.
        auto* base = dynamic_cast<BaseModule*>(handle->module);
        if (base) {
            // Starts with 8 buckets and lets them fill to one entry per bucket before rehashing.
            PropertyMap properties(8);
            properties.max_load_factor(1.0f);
            for (unsigned long i = 0; i < count; ++i) properties.emplace(keys[i], values[i]);
            auto manager = std::make_shared<internal::ModuleManagerShim>(moduleManager, callback);
            std::shared_ptr<MessageBus> bus;
            // V2 wraps the host's handle and table in a MessageBusShimImpl, which throws
            // ModuleException on a null handle or table; Guarded then answers
            // MODULE_STATUS_UNKNOWN_EXCEPTION. Otherwise the client is built with no arguments.
            if (hostBus)
                bus = std::make_shared<MessageBusClient>(std::make_shared<MessageBusShimImpl>(busHandle, busFunctions),
                                                         nullptr);
            else
                bus = std::make_shared<MessageBusClient>();
            unsigned long status = base->baseInitialize(moduleName, secondName, properties, manager, bus);
            if (status != MODULE_STATUS_SUCCESS) {
                TALIRO_LOG(4, kSource, function, L"Failed to initialize base module. Error code %lu.", status);
                return status;
            }
            // The bus it replaced has gone, running handlers: one may have destroyed the module.
            if (!ValidHandle(handle, function)) return MODULE_STATUS_INVALID_PARAMETER;
        }
        return handle->module->initialize();
    });
}

unsigned long InitializeModule(ModuleHandle* handle, const wchar_t* moduleName, const wchar_t* secondName,
                               unsigned long count, const wchar_t* const* keys, const wchar_t* const* values,
                               void* moduleManager, ModuleManagerCallback callback)
{
    // The first version passes no bus, so the module gets a client built with no arguments.
    return Initialize(handle, moduleName, secondName, count, keys, values, moduleManager, callback, false, nullptr,
                      nullptr, L"Taliro::InitializeModule");
}

unsigned long InitializeModuleV2(ModuleHandle* handle, const wchar_t* moduleName, const wchar_t* secondName,
                                 unsigned long count, const wchar_t* const* keys, const wchar_t* const* values,
                                 void* moduleManager, ModuleManagerCallback callback, void* busHandle,
                                 const MessageBusFunctions* busFunctions)
{
    return Initialize(handle, moduleName, secondName, count, keys, values, moduleManager, callback, true, busHandle,
                      busFunctions, L"Taliro::InitializeModuleV2");
}

unsigned long StartModule(ModuleHandle* handle)
{
    return Guarded([&]() -> unsigned long {
        if (!ValidHandle(handle, L"Taliro::StartModule")) return MODULE_STATUS_INVALID_PARAMETER;
        return handle->module->start();
    });
}

unsigned long StopModule(ModuleHandle* handle)
{
    return Guarded([&]() -> unsigned long {
        if (!ValidHandle(handle, L"Taliro::StopModule")) return MODULE_STATUS_INVALID_PARAMETER;
        return handle->module->stop();
    });
}

unsigned long UninitializeModule(ModuleHandle* handle)
{
    return Guarded([&]() -> unsigned long {
        if (!ValidHandle(handle, L"Taliro::UninitializeModule")) return MODULE_STATUS_INVALID_PARAMETER;
        return handle->module->uninitialize();
    });
}

unsigned long DirectMessage(ModuleHandle* handle, const MessageHeader* header, const wchar_t* name,
                            const wchar_t* second, const wchar_t* third)
{
    return Guarded([&]() -> unsigned long {
        if (!ValidHandle(handle, L"Taliro::DirectMessage")) return MODULE_STATUS_INVALID_PARAMETER;
        if (!name) {
            TALIRO_LOG(4, kSource, L"Taliro::DirectMessage", L"Invalid message name.");
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        std::shared_ptr<Message> message = Message::fromRaw(header, name, second, third);
        auto* base = dynamic_cast<BaseModule*>(handle->module);
        // A module that is not a BaseModule gets no message, and the call still reports success.
        if (!base) return MODULE_STATUS_SUCCESS;
        return base->directMessage(message);
    });
}

// The entry order is the table's layout as the host reads it, with InitializeModuleV2 last.
const ModuleFunctionTable g_functionTable = {NewModule,  DestroyModule,      InitializeModule, StartModule,
                                             StopModule, UninitializeModule, DirectMessage,    InitializeModuleV2};

} // namespace

const ModuleFunctionTable& GetModuleFunctionTable() { return g_functionTable; }

} // namespace Taliro

extern "C" {

void* CreateObject(unsigned long)
{
    // The requested version is ignored: every call returns the same static table, and the cast
    // only fits the exported void* return.
    return const_cast<ModuleFunctionTable*>(&Taliro::GetModuleFunctionTable());
}

// Nothing to release, as CreateObject hands out a static table.
void ReleaseObject(void*) {}

unsigned long GetVersionNum() { return Taliro::kModuleVersionNumber; }

const char* GetVersionStr() { return Taliro::kModuleVersionText; }
}
