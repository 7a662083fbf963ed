// Test double of the framework's message-bus library: the four exports, the bus function table,
// deliveries and replies on a thread of its own, scripted answers and counters (QuorraControl.h).
#include "ModuleTypes.h"
#include "QuorraControl.h"

#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shared with tests through the QuorraControl export: scripted fields are read on each call, and
// counters are changed with Interlocked operations so tests may read them from any thread.
QuorraState g_state;

// One registration on a bus: text is an exact name or, when pattern is set, an ECMAScript
// expression that must match the whole name.
struct Subscription {
    unsigned long id;
    void* context;
    MessageCallback callback;
    std::wstring text;
    bool pattern;
};

// Made by GetHandle, and its address is the handle. withdrawn holds reply callbacks whose pending
// replies on this bus are dropped; entries are never removed.
struct Bus {
    std::vector<Subscription> subscriptions;
    std::set<ReplyCallback> withdrawn;
};

// Guards g_buses, every Bus's members and g_nextId; callbacks are always run with it released.
std::mutex g_lock;
std::set<Bus*> g_buses;
// Subscription ids are shared by all buses and start at 1, so AddSubscription can use 0 for
// failure.
unsigned long g_nextId = 0;

// One worker thread runs every delivery and reply; it ends with the last handle.
std::mutex g_queueLock;
std::condition_variable g_queueChanged;
std::deque<std::function<void()>> g_queue;
// True while a task runs unlocked, so QuorraWaitIdle waits for it as well as for the queue.
bool g_busy = false;
bool g_stop = false;
std::thread g_worker;
// Set only on the worker while it runs a task; ReleaseHandle copies it into lastReleaseInDelivery.
thread_local bool t_delivering = false;

void WorkerLoop()
{
    std::unique_lock<std::mutex> lock(g_queueLock);
    for (;;) {
        g_queueChanged.wait(lock, [] { return g_stop || !g_queue.empty(); });
        // A stop alone does not end the loop: queued tasks are still drained. The worker leaves on
        // an empty queue, which only a stop can wake it to, or once a newer worker owns g_worker,
        // started by Enqueue after StopWorker gave this one up.
        if (g_queue.empty() || (g_worker.joinable() && g_worker.get_id() != std::this_thread::get_id())) break;
        std::function<void()> task = std::move(g_queue.front());
        g_queue.pop_front();
        g_busy = true;
        // Unlocked while the task runs, so the task may enqueue or stop the worker without
        // deadlocking on g_queueLock.
        lock.unlock();
        t_delivering = true;
        task();
        t_delivering = false;
        lock.lock();
        g_busy = false;
        // Wakes QuorraWaitIdle after each task, besides this loop's own wait.
        g_queueChanged.notify_all();
    }
}

// Starts a worker on the first task after start-up or after StopWorker; clearing g_stop keeps the
// new worker from leaving before it takes the task.
void Enqueue(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(g_queueLock);
    if (!g_worker.joinable()) {
        g_stop = false;
        g_worker = std::thread(WorkerLoop);
    }
    g_queue.push_back(std::move(task));
    g_queueChanged.notify_all();
}

// Moving g_worker out under the lock lets a later Enqueue start a fresh worker at once.
void StopWorker()
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(g_queueLock);
        g_stop = true;
        g_queueChanged.notify_all();
        worker = std::move(g_worker);
    }
    // Released from a callback on the worker itself, the worker ends by itself.
    if (worker.joinable()) worker.get_id() == std::this_thread::get_id() ? worker.detach() : worker.join();
}

// Turns null into an empty string, so deliveries always pass valid pointers.
std::wstring Text(const wchar_t* text) { return text ? text : L""; }

// A version-2 header is copied whole, a version-1 one only for its first kMessageHeaderV1Size
// bytes, and a null one starts zeroed; anything not version 2 then gets version 2 and the fixed
// session fields. kind is 1 in every case.
MessageHeader DeliveryHeader(const MessageHeader* from)
{
    MessageHeader header;
    if (from)
        std::memcpy(&header, from, from->version == 2 ? sizeof(MessageHeader) : kMessageHeaderV1Size);
    else
        std::memset(&header, 0, sizeof(header));
    if (!from || from->version != 2) {
        header.version = 2;
        header.sessionTag = 11;
        header.sessionLength = 8;
    }
    header.kind = 1;
    return header;
}

// The pattern is compiled on every match; one that fails to compile or run matches nothing.
// regex_match needs the whole name, so "Stat" does not match "Status".
bool Matches(const Subscription& subscription, const std::wstring& name)
{
    if (!subscription.pattern) return subscription.text == name;
    try {
        std::wregex expression(subscription.text, std::regex::ECMAScript | std::regex::nosubs |
                                                      std::regex_constants::__polynomial);
        return std::regex_match(name, expression);
    } catch (...) {
        return false;
    }
}

unsigned long GetHandle(void** handle)
{
    InterlockedIncrement(&g_state.getHandle);
    if (!handle) return MODULE_STATUS_INVALID_PARAMETER;
    // A scripted nonzero status fails the call without making a handle, so liveHandles is
    // unchanged.
    if (g_state.getHandleStatus) return static_cast<unsigned long>(g_state.getHandleStatus);
    Bus* bus = new Bus();
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_buses.insert(bus);
    }
    InterlockedIncrement(&g_state.liveHandles);
    *handle = bus;
    return MODULE_STATUS_SUCCESS;
}

unsigned long ReleaseHandle(void* handle)
{
    InterlockedIncrement(&g_state.releaseHandle);
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // An unknown or already released handle is refused before anything is touched.
        if (!g_buses.erase(static_cast<Bus*>(handle))) return MODULE_STATUS_INVALID_HANDLE;
        // Its subscriptions go with it: a bus with 2 left lowers liveSubscriptions by 2.
        InterlockedExchangeAdd(&g_state.liveSubscriptions,
                               -static_cast<long>(static_cast<Bus*>(handle)->subscriptions.size()));
        delete static_cast<Bus*>(handle);
        last = g_buses.empty();
    }
    InterlockedDecrement(&g_state.liveHandles);
    g_state.lastReleaseThread = static_cast<long>(GetCurrentThreadId());
    g_state.lastReleaseInDelivery = t_delivering;
    // Stopped only after g_lock is released, since a queued delivery may be waiting on that lock.
    if (last) StopWorker();
    return MODULE_STATUS_SUCCESS;
}

unsigned long Publish(void* handle, const MessageHeader* header, const wchar_t* name, const wchar_t* second,
                      const wchar_t* third)
{
    InterlockedIncrement(&g_state.publish);
    // The hook runs first, on the publisher's thread, before any check, so a test can hold a
    // publish inside the bus.
    if (g_state.onPublish) g_state.onPublish();
    if (!name) return MODULE_STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_buses.count(static_cast<Bus*>(handle))) return MODULE_STATUS_INVALID_HANDLE;
    }
    // Header and strings are copied now, because the task runs after the caller's buffers may be
    // gone.
    const MessageHeader delivered = DeliveryHeader(header);
    const std::wstring nameText = name, secondText = Text(second), thirdText = Text(third);
    Enqueue([=] {
        // Subscriptions are copied out: a callback may subscribe or unsubscribe.
        std::vector<Subscription> targets;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            // Matching subscriptions on every live bus are delivered to, not only those of the
            // publishing handle.
            for (Bus* bus : g_buses)
                for (const Subscription& subscription : bus->subscriptions)
                    if (Matches(subscription, nameText)) targets.push_back(subscription);
        }
        for (const Subscription& target : targets) {
            unsigned long result =
                target.callback(target.context, &delivered, nameText.c_str(), secondText.c_str(), thirdText.c_str());
            InterlockedIncrement(&g_state.delivered);
            // Only the last callback's result is kept; with no match nothing changes.
            g_state.lastDeliveryResult = static_cast<long>(result);
        }
    });
    return MODULE_STATUS_SUCCESS;
}

unsigned long Request(void* handle, unsigned long long index, void* context, ReplyCallback callback,
                      const MessageHeader* header, const wchar_t* name, const wchar_t*, const wchar_t*,
                      unsigned long long)
{
    InterlockedIncrement(&g_state.request);
    if (!name || !callback) return MODULE_STATUS_INVALID_PARAMETER;
    Bus* bus = static_cast<Bus*>(handle);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_buses.count(bus)) return MODULE_STATUS_INVALID_HANDLE;
    }
    // Read once and captured, so a later change of replyMode leaves queued replies as they were.
    const long mode = g_state.replyMode;
    if (mode == kQuorraReplyNever) return MODULE_STATUS_SUCCESS;
    const MessageHeader reply = DeliveryHeader(header);
    const std::wstring replyName = L"Reply." + std::wstring(name);
    Enqueue([=] {
        {
            std::lock_guard<std::mutex> lock(g_lock);
            // The reply is dropped if the bus was released or this callback withdrawn in the
            // meantime.
            if (!g_buses.count(bus) || bus->withdrawn.count(callback)) return;
        }
        switch (mode) {
        case kQuorraReplyArrives:
            callback(context, index, &reply, replyName.c_str(), L"second", L"third", MODULE_STATUS_SUCCESS);
            break;
        case kQuorraReplyTimesOut:
            callback(context, index, nullptr, nullptr, nullptr, nullptr, MODULE_STATUS_TIMEOUT);
            break;
        case kQuorraReplyFails:
            callback(context, index, nullptr, nullptr, nullptr, nullptr, MODULE_STATUS_UNSUCCESSFUL);
            break;
        // kQuorraReplyMalformed and any unknown mode land here: success, a header, but no name.
        default:
            callback(context, index, &reply, nullptr, nullptr, nullptr, MODULE_STATUS_SUCCESS);
            break;
        }
    });
    return MODULE_STATUS_SUCCESS;
}

unsigned long AddSubscription(void* handle, void* context, MessageCallback callback, const wchar_t* text, bool pattern)
{
    InterlockedIncrement(pattern ? &g_state.subscribeFilter : &g_state.subscribe);
    // 0 is the failure result; real ids start at 1.
    if (!callback || !text) return 0;
    std::lock_guard<std::mutex> lock(g_lock);
    Bus* bus = static_cast<Bus*>(handle);
    if (!g_buses.count(bus)) return 0;
    const unsigned long id = ++g_nextId;
    bus->subscriptions.push_back({id, context, callback, text, pattern});
    InterlockedIncrement(&g_state.liveSubscriptions);
    return id;
}

unsigned long Subscribe(void* handle, void* context, MessageCallback callback, const wchar_t* name)
{
    return AddSubscription(handle, context, callback, name, false);
}

unsigned long SubscribeFilter(void* handle, void* context, MessageCallback callback, const wchar_t* pattern)
{
    return AddSubscription(handle, context, callback, pattern, true);
}

unsigned long Unsubscribe(void* handle, unsigned long id)
{
    InterlockedIncrement(&g_state.unsubscribe);
    std::lock_guard<std::mutex> lock(g_lock);
    Bus* bus = static_cast<Bus*>(handle);
    if (!g_buses.count(bus)) return MODULE_STATUS_INVALID_HANDLE;
    // Only this bus is searched, so an id from another bus gives MODULE_STATUS_NOT_FOUND.
    for (auto it = bus->subscriptions.begin(); it != bus->subscriptions.end(); ++it) {
        if (it->id == id) {
            bus->subscriptions.erase(it);
            InterlockedDecrement(&g_state.liveSubscriptions);
            return MODULE_STATUS_SUCCESS;
        }
    }
    return MODULE_STATUS_NOT_FOUND;
}

unsigned long WithdrawReplyCallback(void* handle, ReplyCallback callback)
{
    InterlockedIncrement(&g_state.withdraw);
    std::lock_guard<std::mutex> lock(g_lock);
    Bus* bus = static_cast<Bus*>(handle);
    if (!g_buses.count(bus)) return MODULE_STATUS_INVALID_HANDLE;
    bus->withdrawn.insert(callback);
    return MODULE_STATUS_SUCCESS;
}

const MessageBusFunctions g_functions = {GetHandle,       ReleaseHandle, Publish,  Request, Subscribe,
                                         SubscribeFilter, Unsubscribe,   WithdrawReplyCallback};
// The same table with a null publish entry, handed out when holeyTable is set.
const MessageBusFunctions g_holeyFunctions = {GetHandle,       ReleaseHandle, nullptr,  Request, Subscribe,
                                              SubscribeFilter, Unsubscribe,   WithdrawReplyCallback};

} // namespace

extern "C" {

// The argument is ignored; nullTable takes precedence over holeyTable.
__declspec(dllexport) void* CreateObject(unsigned long)
{
    InterlockedIncrement(&g_state.createObject);
    if (g_state.nullTable) return nullptr;
    return const_cast<MessageBusFunctions*>(g_state.holeyTable ? &g_holeyFunctions : &g_functions);
}

__declspec(dllexport) void ReleaseObject(void*) {}

__declspec(dllexport) const char* GetVersionStr() { return "9.9.9"; }

#ifndef QUORRA_WITHOUT_VERSIONNUM
__declspec(dllexport) unsigned long GetVersionNum() { return 9009009; }
#endif

__declspec(dllexport) QuorraState* QuorraControl() { return &g_state; }

// Returns 1 once the queue is empty and no task runs, 0 if that is not reached in time; Enqueue
// and each finished task wake it.
__declspec(dllexport) int QuorraWaitIdle(unsigned long milliseconds)
{
    std::unique_lock<std::mutex> lock(g_queueLock);
    return g_queueChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                   [] { return g_queue.empty() && !g_busy; })
               ? 1
               : 0;
}
}
