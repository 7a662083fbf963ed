// The bus client over a recording shim, and over the bus library double loaded as the product
// loads it.
#include "MessageBusClient.h"
#include "ModuleFunctions.h"
#include "ModuleStatus.h"
#include "dll/SharedLibrary.h"
#include "message/ReplyImpl.h"

#include "PluginTestSupport.h"
#include "QuorraControl.h"
#include "TestPki.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace Taliro;
using PluginTest::CountLines;
using PluginTest::ProcessLog;

namespace {

// Stands in for the bus: records what the client sends, answers from scripted fields, and runs
// optional hooks inside calls so a test can act while a call is still inside the bus.
class RecordingShim : public MessageBusShim {
public:
    unsigned long publish(const std::shared_ptr<Message>& message) override
    {
        published.push_back(message->getHeader());
        // Scripted results are used front first, one per send; with none left a send succeeds.
        unsigned long result = publishResults.empty() ? 0 : publishResults.front();
        if (!publishResults.empty()) publishResults.erase(publishResults.begin());
        return result;
    }
    unsigned long request(const std::shared_ptr<Message>&, unsigned long long index, void* context,
                          unsigned long long) override
    {
        indexes.push_back(index);
        replyContext = context;
        // Runs before the call returns, so a test can answer or fail the request while the client
        // is still inside request.
        if (onRequest) onRequest(index);
        return requestResult;
    }
    // Runs the onWithdraw hook if set, then counts the withdraw, and always returns 0.
    unsigned long unregisterReplyCallback() override { return onWithdraw ? onWithdraw() : void(), ++withdraws, 0; }
    unsigned long subscribe(const std::wstring&, void* context) override
    {
        if (onSubscribe) onSubscribe();
        contexts.push_back(context);
        // Ids count up from 1; refuse answers 0, which the client treats as a failed subscribe,
        // though the context is still recorded.
        return refuse ? 0 : nextId++;
    }
    unsigned long subscribeFilter(const std::wstring& pattern, void* context) override
    {
        return subscribe(pattern, context);
    }
    unsigned long unsubscribe(unsigned long id) override
    {
        // Records the calling thread and the id, then returns the scripted result.
        return unsubscribers.push_back(std::this_thread::get_id()), unsubscribed.push_back(id), unsubscribeResult;
    }

    std::vector<MessageHeader> published;
    std::vector<unsigned long> publishResults;
    std::vector<unsigned long long> indexes;
    void* replyContext = nullptr;
    unsigned long requestResult = 0;
    int withdraws = 0;
    std::vector<void*> contexts;
    unsigned long nextId = 1;
    bool refuse = false;
    std::function<void()> onSubscribe;
    std::function<void(unsigned long long)> onRequest;
    std::vector<unsigned long> unsubscribed;
    std::vector<std::thread::id> unsubscribers;
    std::function<void()> onWithdraw;
    unsigned long unsubscribeResult = 0;
};

class SessionProcess : public ProcessAPI {
public:
    explicit SessionProcess(DWORD session) : m_session(session) {}
    // Reports the same session for any process id.
    BOOL processIdToSessionId(DWORD, DWORD* session) override { return *session = m_session, TRUE; }

private:
    DWORD m_session;
};

// Every message carries "two", "three" and replyCorrelation 77, so tests can see which fields a
// copy keeps.
std::shared_ptr<Message> Named(const std::wstring& name, unsigned long flags = 0, unsigned short version = 2,
                               unsigned long session = 0)
{
    auto message = std::make_shared<Message>(name, L"two", L"three");
    message->getHeader().flags = flags;
    message->getHeader().version = version;
    message->getHeader().sessionId = session;
    message->getHeader().replyCorrelation = 77;
    return message;
}

} // namespace

TEST(MessageBusClient, PublishSendsCopiesAndAnswersTheFailureOfEitherSend)
{
    auto shim = std::make_shared<RecordingShim>();
    MessageBusClient client(shim, nullptr);
    // A null message is refused before the shim sees anything.
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, client.publish(nullptr));
    EXPECT_TRUE(shim->published.empty());

    auto message = Named(L"Event", 1);
    // Flags 1 gives two sends: the first, with 0x10 added, keeps the correlation; the second has
    // flag 1 cleared and correlation 0. The caller's message is left unchanged.
    EXPECT_EQ(0u, client.publish(message));
    ASSERT_EQ(2u, shim->published.size());
    EXPECT_EQ(0x11u, shim->published[0].flags);
    EXPECT_EQ(77u, shim->published[0].replyCorrelation);
    EXPECT_EQ(0x10u, shim->published[1].flags);
    EXPECT_EQ(0u, shim->published[1].replyCorrelation);
    EXPECT_EQ(1u, message->getHeader().flags);
    EXPECT_EQ(77u, message->getHeader().replyCorrelation);

    // With 8 set too only one copy is sent: 2 + 1 = 3 sends so far.
    EXPECT_EQ(0u, client.publish(Named(L"Event", 1 | 8)));
    EXPECT_EQ(3u, shim->published.size());

    shim->publishResults = {0, MODULE_STATUS_UNSUCCESSFUL};
    // The first send succeeds and the second fails: partial success.
    EXPECT_EQ(MODULE_STATUS_PARTIAL_SUCCESS, client.publish(Named(L"Event", 1)));
    shim->publishResults = {MODULE_STATUS_NOT_FOUND};
    // The first send fails and its status comes back; the second is not made, so 3 + 2 + 1 = 6
    // sends.
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, client.publish(Named(L"Event", 1)));
    EXPECT_EQ(6u, shim->published.size());
    const std::wstring log = ProcessLog();
    // Each failure is logged once, with its status in decimal.
    EXPECT_EQ(1u, CountLines(log, L"Failed to publish non-reply copy of the message. Error code 2147483650."));
    EXPECT_EQ(1u, CountLines(log, L"Failed to publish message. Error code 2147483658."));
}

TEST(MessageBusClient, EveryRequestIsResolvedAndHandlersMayCallBack)
{
    auto shim = std::make_shared<RecordingShim>();
    auto client = std::make_unique<MessageBusClient>(shim, nullptr);
    std::shared_ptr<Reply> timedOut, failed, arrived, unanswered;
    // The indexes handed to the bus count up from 0 in request order.
    ASSERT_EQ(0u, client->request(Named(L"Q"), timedOut, 1));
    ASSERT_EQ(0u, client->request(Named(L"Q"), failed, 1));
    ASSERT_EQ(0u, client->request(Named(L"Q"), arrived, 1));
    ASSERT_EQ(0u, client->request(Named(L"Q"), unanswered, 1));
    EXPECT_EQ((std::vector<unsigned long long>{0, 1, 2, 3}), shim->indexes);

    // An index never handed out is not found.
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, client->replyCallback(99, nullptr, 0));
    EXPECT_EQ(0u, client->replyCallback(0, nullptr, MODULE_STATUS_TIMEOUT));
    EXPECT_EQ(0u, client->replyCallback(1, nullptr, MODULE_STATUS_UNSUCCESSFUL));
    auto answer = Named(L"Answer");
    // Through the plain callback the bus calls, with the context the client handed it.
    EXPECT_EQ(0u, MessageBusShimImpl::replyCallback(shim->replyContext, 2, &answer->getHeader(), L"Answer", L"", L"", 0));
    // Each reply ends as its answer said; the request left unanswered stays pending.
    EXPECT_EQ(kReplyTimedOut, timedOut->updateStatus());
    EXPECT_EQ(kReplyFailed, failed->updateStatus());
    EXPECT_EQ(kReplyArrived, arrived->updateStatus());
    EXPECT_EQ(L"Answer", arrived->getMessage()->getName());
    EXPECT_EQ(nullptr, failed->getMessage());
    // waitFor returns the pending status after its time and logs the time-out line checked below.
    EXPECT_EQ(kReplyPending, unanswered->waitFor(std::chrono::milliseconds(20)));

    // A reply that cannot become a message still completes, as failed.
    std::shared_ptr<Reply> malformed;
    // Answered next with neither header nor name, it still completes, as failed.
    ASSERT_EQ(0u, client->request(Named(L"Q"), malformed, 1));
    EXPECT_EQ(0u, MessageBusShimImpl::replyCallback(shim->replyContext, 4, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(kReplyFailed, malformed->waitFor(std::chrono::milliseconds(1000)));

    // A reply handler that requests again: no lock of the client is held while it runs.
    int handled = 0;
    // The handler's own request runs inside the handler, which makes 7 indexes in all.
    ASSERT_EQ(0u, client->request(Named(L"Q"), [&](std::shared_ptr<Reply> reply) {
        EXPECT_EQ(kReplyArrived, reply->getStatus());
        std::shared_ptr<Reply> again;
        EXPECT_EQ(0u, client->request(Named(L"Again"), again, 1));
        ++handled;
    }, 1));
    // Delivered to the client directly, with the message already made.
    EXPECT_EQ(0u, client->replyCallback(5, answer, 0));
    EXPECT_EQ(1, handled);
    EXPECT_EQ(7u, shim->indexes.size());

    shim->requestResult = MODULE_STATUS_UNSUCCESSFUL;
    std::shared_ptr<Reply> refused;
    // A request the bus refuses returns its status, leaves reply null and registers nothing, so
    // index 7 is not found afterwards.
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, client->request(Named(L"Q"), refused, 1));
    EXPECT_EQ(nullptr, refused);
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, client->replyCallback(7, answer, 0));
    // Failed by the bus before its failing request call returns: the request ends once, by its handler.
    shim->onRequest = [&](unsigned long long index) { client->replyCallback(index, nullptr, 1); };
    // The bus fails this request inside the call; request still returns 0 though requestResult is
    // still failing, and the handler runs once.
    EXPECT_EQ(0u, client->request(Named(L"Q"), [&](std::shared_ptr<Reply>) { ++handled; }, 1));
    EXPECT_EQ(2, handled);

    // The client goes with replies outstanding: they fail, and its context finds nothing more.
    void* context = shim->replyContext;
    // Ending the client withdraws the reply callback once and fails every outstanding reply, such
    // as unanswered and the handler's index 6.
    client.reset();
    EXPECT_EQ(1, shim->withdraws);
    EXPECT_EQ(kReplyFailed, unanswered->waitFor(std::chrono::milliseconds(1000)));
    // The context the bus held now finds nothing; a null context is a parameter error.
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, MessageBusShimImpl::replyCallback(context, 6, nullptr, L"x", L"", L"", 0));
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, MessageBusShimImpl::replyCallback(nullptr, 6, nullptr, L"x", L"", L"", 0));

    // A default-made shared_future has no state; updateStatus reports it as failed and logs it.
    ReplyImpl invalid{std::shared_future<std::shared_ptr<Message>>()};
    EXPECT_EQ(kReplyFailed, invalid.updateStatus());
    const std::wstring log = ProcessLog();
    // Each line must appear at least once; a missing one is printed narrowed.
    for (const wchar_t* line : {L"Reply index not found. Returning", L"Reply waitFor timed out. Returning.",
                                L"Failed to make request. Error code 2147483650.",
                                L"Reply future is in an invalid state. Returning.", L"Found session id "})
        EXPECT_GT(CountLines(log, line), 0u) << TestUtil::Narrow(line);
}

TEST(MessageBusClient, EveryHandlerIsCalledOnceWhenTheClientGoes)
{
    auto shim = std::make_shared<RecordingShim>();
    auto client = std::make_unique<MessageBusClient>(shim, nullptr);
    std::vector<unsigned long> first, second;
    // Raw pointer kept so the second handler can call the client while reset is destroying it.
    MessageBusClient* going = client.get();
    unsigned long askedAgain = 0;
    ASSERT_EQ(0u, client->request(Named(L"Q"), [&](std::shared_ptr<Reply> reply) {
        first.push_back(reply->getStatus());
    }, 1));
    ASSERT_EQ(0u, client->request(Named(L"Q"), [&](std::shared_ptr<Reply> reply) {
        second.push_back(reply->getStatus());
        EXPECT_EQ(nullptr, reply->getMessage());
        // Asked again while the client goes: refused, as nothing would ever end it.
        askedAgain = going->request(Named(L"Q"), [](std::shared_ptr<Reply>) {}, 1);
        EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, going->subscribe(L"Late", [](std::shared_ptr<Message>) { return 0ul; }));
    }, 1));
    std::shared_ptr<Reply> future;
    ASSERT_EQ(0u, client->request(Named(L"Q"), future, 1));
    // Only the first request is answered; the second and third are outstanding when the client
    // goes.
    EXPECT_EQ(0u, client->replyCallback(0, Named(L"Answer"), 0));
    // Replies fail before the end's first bus call: a handler blocked on one may hold up the bus.
    shim->onWithdraw = [&] { EXPECT_EQ(kReplyFailed, future->waitFor(std::chrono::milliseconds(0))); };
    // The end runs the second handler once with a failed reply; its request and subscribe are
    // refused, and the refused subscribe never reaches the shim, leaving contexts empty.
    client.reset();
    shim->onWithdraw = nullptr;
    EXPECT_EQ(std::vector<unsigned long>{kReplyArrived}, first);
    EXPECT_EQ(std::vector<unsigned long>{kReplyFailed}, second);
    EXPECT_EQ(static_cast<unsigned long>(MODULE_STATUS_UNSUCCESSFUL), askedAgain);
    // future was failed by the end, not by waitFor running out.
    EXPECT_EQ(kReplyFailed, future->waitFor(std::chrono::milliseconds(1000)));
    EXPECT_TRUE(shim->contexts.empty());

    // The reply and the client's end race: whichever comes first ends the request, never both.
    auto answer = Named(L"Answer");
    // Each round races one reply delivery on another thread against the client's end; odd rounds
    // yield to shift the interleaving.
    for (int round = 0; round < 200; ++round) {
        client = std::make_unique<MessageBusClient>(shim, nullptr);
        std::atomic<int> calls{0};
        std::atomic<unsigned long> status{kReplyPending};
        ASSERT_EQ(0u, client->request(Named(L"Q"), [&](std::shared_ptr<Reply> reply) {
            status = reply->getStatus();
            ++calls;
        }, 1));
        void* context = shim->replyContext;
        const unsigned long long index = shim->indexes.back();
        std::atomic<bool> go{false};
        unsigned long delivered = kReplyPending;
        // Spins on go so both sides start as close together as possible.
        std::thread bus([&] {
            while (!go) std::this_thread::yield();
            delivered = MessageBusShimImpl::replyCallback(context, index, &answer->getHeader(), L"Answer", L"", L"", 0);
        });
        go = true;
        if (round % 2) std::this_thread::yield();
        client.reset();
        bus.join();
        ASSERT_EQ(1, calls.load()) << "round " << round;
        // A delivery that returned 0 reached the request first and the handler saw it arrive;
        // otherwise the end had failed it and the late delivery found nothing.
        ASSERT_EQ(delivered == 0 ? kReplyArrived : kReplyFailed, status.load()) << "round " << round;
        ASSERT_TRUE(delivered == 0 || delivered == MODULE_STATUS_NOT_FOUND) << delivered;
    }

    // Calls held inside the bus until the client's end has returned: each ends once, what one subscribed is removed.
    shim->requestResult = MODULE_STATUS_UNSUCCESSFUL;
    for (int round = 0; round < 100; ++round) {
        // Even rounds hold a subscribe inside the shim, odd rounds a request.
        const bool subscribing = round % 2 == 0;
        client = std::make_unique<MessageBusClient>(shim, nullptr);
        std::promise<void> entered, released;
        std::shared_future<void> go = released.get_future().share();
        // Each hook signals entry, then blocks until released or for at most 5 seconds, so the
        // client's end runs while the call is inside the bus.
        shim->onSubscribe = [&] { entered.set_value(), go.wait_for(std::chrono::seconds(5)); };
        shim->onRequest = [&](unsigned long long) { entered.set_value(), go.wait_for(std::chrono::seconds(5)); };
        shim->unsubscribers.clear();
        int handled = 0;
        unsigned long status = kReplyPending;
        std::thread caller([&] {
            status = subscribing ? client->subscribe(L"Held", [](std::shared_ptr<Message>) { return 0ul; })
                                 : client->request(Named(L"Q"), [&](std::shared_ptr<Reply>) { ++handled; }, 1);
        });
        // Reset only once the call is inside the shim.
        entered.get_future().wait();
        client.reset();
        // Released only after reset has returned.
        released.set_value();
        caller.join();
        ASSERT_EQ(0u, status) << "round " << round;
        // The held request is ended once, by the end; the id a held subscribe gets back afterwards
        // is unsubscribed once.
        ASSERT_EQ(subscribing ? 0 : 1, handled);
        ASSERT_EQ(subscribing ? 1u : 0u, shim->unsubscribers.size());
    }
}

TEST(MessageBusClient, SubscriptionsDispatchFilterAndUnsubscribe)
{
    auto shim = std::make_shared<RecordingShim>();
    // Session 5 is what the session-filtered subscriptions below compare against.
    auto client = std::make_unique<MessageBusClient>(shim, std::make_shared<SessionProcess>(5));
    std::vector<std::wstring> calls;
    auto record = [&](const wchar_t* tag) {
        return [&calls, tag](std::shared_ptr<Message>) { return calls.push_back(tag), 0ul; };
    };
    // "A" is the alias; both alias-A subscriptions are removed together below.
    ASSERT_EQ(0u, client->subscribe(L"Status", L"A", record(L"exact")));
    ASSERT_EQ(0u, client->subscribeFilter(L"Stat.*", L"A", record(L"pattern")));
    // Neither matches "Status": names are case-sensitive and a pattern must match the whole name.
    ASSERT_EQ(0u, client->subscribe(L"status", record(L"lower")));
    ASSERT_EQ(0u, client->subscribeFilter(L"Stat", record(L"partial")));
    // An expression that does not compile throws std::regex_error to the caller.
    EXPECT_THROW(client->subscribeFilter(L"(", record(L"bad")), std::regex_error);
    shim->refuse = true;
    // A refused subscribe returns MODULE_STATUS_UNSUCCESSFUL and logs its alias and name or
    // pattern, as checked at the end.
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, client->subscribe(L"Status", L"R", record(L"refused")));
    EXPECT_EQ(MODULE_STATUS_UNSUCCESSFUL, client->subscribeFilter(L"S.*", L"R", record(L"refused")));
    shim->refuse = false;

    // Dispatched in process, not through the shim; sorted because the handlers' order is not
    // checked.
    EXPECT_EQ(0u, client->processDirectMessage(Named(L"Status")));
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ((std::vector<std::wstring>{L"exact", L"pattern"}), calls);

    // A name far longer than any stack could take with a recursive matcher.
    calls.clear();
    // Only "Stat.*" matches this 300004-character name, and the match must finish rather than
    // overflow the stack.
    EXPECT_EQ(0u, client->processDirectMessage(Named(L"Stat" + std::wstring(300000, L'x'))));
    EXPECT_EQ(std::vector<std::wstring>{L"pattern"}, calls);

    // Session 5: messages of session 7 are dropped; 0, 5 and version-1 headers pass.
    calls.clear();
    ASSERT_EQ(0u, client->subscribeSessionFiltered(L"S", record(L"filtered")));
    ASSERT_EQ(0u, client->subscribeFilterSessionFiltered(L"S", L"F2", record(L"filtered")));
    // Only the session-7 version-2 message is dropped: 3 passing messages times 2 filtered
    // subscriptions make 6 calls.
    for (auto message : {Named(L"S", 0, 2, 7), Named(L"S", 0, 2, 0), Named(L"S", 0, 2, 5), Named(L"S", 0, 1, 7)})
        client->processDirectMessage(message);
    EXPECT_EQ(6u, calls.size());

    // A handler that subscribes and unsubscribes while being dispatched.
    calls.clear();
    ASSERT_EQ(0u, client->subscribe(L"Reenter", [&](std::shared_ptr<Message>) {
        EXPECT_EQ(0u, client->subscribe(L"Late", L"Late", record(L"late")));
        EXPECT_EQ(0u, client->unsubscribe(L"Late"));
        return 0ul;
    }));
    // The nested subscribe and unsubscribe of Late must not disturb the dispatch in progress.
    EXPECT_EQ(0u, client->processDirectMessage(Named(L"Reenter")));

    // An unknown alias still returns 0 but is logged as not found.
    EXPECT_EQ(0u, client->unsubscribe(L"Nobody"));
    shim->unsubscribeResult = MODULE_STATUS_NOT_FOUND;
    shim->unsubscribed.clear();
    // Both alias-A subscriptions, ids 1 and 2, are unsubscribed, and the shim's status is
    // returned.
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND, client->unsubscribe(L"A"));
    EXPECT_EQ((std::vector<unsigned long>{1, 2}), shim->unsubscribed);
    calls.clear();
    // Nothing left handles "Status": lower and partial never matched it.
    client->processDirectMessage(Named(L"Status"));
    EXPECT_TRUE(calls.empty());

    // Contexts the bus may still hold find nothing once unsubscribed; session 0 filters nothing.
    EXPECT_EQ(MODULE_STATUS_NOT_FOUND,
              MessageBusShimImpl::messageCallback(shim->contexts[0], nullptr, L"Status", nullptr, nullptr));
    shim->unsubscribed.clear();
    // Every subscription still held is unsubscribed by the client's end, 5 here.
    client.reset();
    EXPECT_EQ(5u, shim->unsubscribed.size());
    // Session 0 leaves session-filtered subscriptions unfiltered, so session 7 passes.
    MessageBusClient noSession(shim, std::make_shared<SessionProcess>(0));
    ASSERT_EQ(0u, noSession.subscribeSessionFiltered(L"S", record(L"any")));
    calls.clear();
    noSession.processDirectMessage(Named(L"S", 0, 2, 7));
    EXPECT_EQ(1u, calls.size());
    // Through the plain callback, with no header at all, the handler still runs.
    EXPECT_EQ(0u, MessageBusShimImpl::messageCallback(shim->contexts.back(), nullptr, L"S", nullptr, nullptr));
    EXPECT_EQ(2u, calls.size());

    // Whatever a handler throws stays on this side of the bus callback.
    ASSERT_EQ(0u, noSession.subscribe(L"Throws", [](std::shared_ptr<Message>) -> unsigned long {
        throw std::runtime_error("handler failed");
    }));
    EXPECT_EQ(MODULE_STATUS_UNKNOWN_EXCEPTION,
              MessageBusShimImpl::messageCallback(shim->contexts.back(), nullptr, L"Throws", nullptr, nullptr));

    const std::wstring log = ProcessLog();
    EXPECT_EQ(1u, CountLines(log, L"Failed to subscribe. Alias: R Message name: Status"));
    EXPECT_EQ(1u, CountLines(log, L"Failed to subscribeFilter. Alias: R Message nameRegex: S.*"));
    EXPECT_EQ(1u, CountLines(log, L"Subscription not found. Alias: Nobody."));
}

TEST(MessageBusClient, OverTheLoadedBusLibrary)
{
    PluginTest::MachineState machine;
    // Loaded from the signed folder, the way the product loads it.
    auto library = std::make_shared<SharedLibrary>(
        LibraryDescription{L"Quorra.dll", {TestPki::SignedFolder() + L"\\quorra_signed"}});
    // The control exports are looked up directly; the state they return lives in the loaded
    // library.
    auto state = reinterpret_cast<QuorraControlFn>(reinterpret_cast<void*>(GetProcAddress(library->module(), "QuorraControl")))();
    auto waitIdle = reinterpret_cast<QuorraWaitIdleFn>(reinterpret_cast<void*>(GetProcAddress(library->module(), "QuorraWaitIdle")));
    // Baseline, so the test can check at the end that every callback context the clients made is
    // gone.
    const size_t contextsBefore = internal::CallbackContexts::count();

    auto client = std::make_shared<MessageBusClient>(std::make_shared<MessageBusLib>(library), nullptr);
    std::atomic<int> pings{0};
    ASSERT_EQ(0u, client->subscribe(L"Ping", [&](std::shared_ptr<Message> message) {
        // On the bus's thread, subscribing from inside the handler.
        EXPECT_EQ(L"two", message->getSecond());
        // Counted by subscribeFilter, and later taken away along with the client.
        client->subscribeFilter(L"Po.*", [](std::shared_ptr<Message>) { return 0ul; });
        return static_cast<unsigned long>(++pings);
    }));
    ASSERT_EQ(0u, client->publish(Named(L"Ping")));
    // Deliveries run on the double's worker, so counters are read only after it is idle.
    ASSERT_TRUE(waitIdle(5000));
    EXPECT_EQ(1, pings.load());
    EXPECT_EQ(1, state->subscribeFilter);
    // The handler returned ++pings, 1, and the double kept it as the last delivery result.
    EXPECT_EQ(1, state->lastDeliveryResult);

    const struct {
        long mode;
        unsigned long status;
    } modes[] = {{kQuorraReplyArrives, kReplyArrived}, {kQuorraReplyTimesOut, kReplyTimedOut},
                 {kQuorraReplyFails, kReplyFailed}, {kQuorraReplyMalformed, kReplyFailed},
                 {kQuorraReplyNever, kReplyPending}};
    // Each scripted mode ends the reply as listed; Never waits only 50 ms since nothing will
    // arrive.
    for (const auto& mode : modes) {
        state->replyMode = mode.mode;
        std::shared_ptr<Reply> reply;
        ASSERT_EQ(0u, client->request(Named(L"Question"), reply, 3));
        EXPECT_EQ(mode.status, reply->waitFor(std::chrono::milliseconds(mode.mode == kQuorraReplyNever ? 50 : 5000)))
            << mode.mode;
    }
    // Reset so the requests below are answered.
    state->replyMode = kQuorraReplyArrives;

    // Two clients on one handle of the same bus: the first one's going leaves the second its replies.
    auto functions = static_cast<const MessageBusFunctions*>(library->importedFunctions().createObject(1006000));
    void* handle = nullptr;
    ASSERT_EQ(0u, functions->getHandle(&handle));
    auto first = std::make_unique<MessageBusClient>(std::make_shared<MessageBusShimImpl>(handle, functions), nullptr);
    auto second = std::make_unique<MessageBusClient>(std::make_shared<MessageBusShimImpl>(handle, functions), nullptr);
    const long withdrawsBefore = state->withdraw;
    first.reset();
    // The first client's end does not withdraw the reply callback while the second still uses the
    // handle.
    EXPECT_EQ(withdrawsBefore, state->withdraw);
    std::shared_ptr<Reply> reply;
    ASSERT_EQ(0u, second->request(Named(L"Question"), reply, 3));
    EXPECT_EQ(kReplyArrived, reply->waitFor(std::chrono::milliseconds(5000)));
    EXPECT_EQ(L"Reply.Question", reply->getMessage()->getName());
    second.reset();
    // The second, and last, withdraws it once.
    EXPECT_EQ(withdrawsBefore + 1, state->withdraw);
    // The test took this handle itself and gives it back itself.
    EXPECT_EQ(0u, functions->releaseHandle(handle));

    // Unsubscribed handlers are not called again; the client's going takes its handle along.
    EXPECT_EQ(0u, client->unsubscribe(L"Ping"));
    const long delivered = state->delivered;
    ASSERT_EQ(0u, client->publish(Named(L"Ping")));
    ASSERT_TRUE(waitIdle(5000));
    // No delivery reached the unsubscribed handler.
    EXPECT_EQ(delivered, state->delivered);
    client.reset();
    // Its end released its handle and, with it, the Po.* subscription made inside the handler.
    EXPECT_EQ(0, state->liveHandles);
    EXPECT_EQ(0, state->liveSubscriptions);
    EXPECT_EQ(contextsBefore, internal::CallbackContexts::count());

    // A failure after the handle was obtained gives it back.
    PluginTest::FailNextAllocationOf(sizeof(MessageBusShimImpl));
    // The shim's allocation fails after the handle was obtained; liveHandles back at 0 shows it
    // was released.
    EXPECT_THROW(MessageBusLib{library}, std::bad_alloc);
    PluginTest::FailNextAllocationOf(0);
    EXPECT_EQ(0, state->liveHandles);
    // A scripted failure to get a handle throws and is logged with its status.
    state->getHandleStatus = static_cast<long>(MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_THROW(MessageBusLib{library}, ModuleException);
    state->getHandleStatus = 0;
    // A null table and one with a null publish entry both throw with the same log line, counted
    // twice below.
    state->nullTable = 1;
    EXPECT_THROW(MessageBusLib{library}, ModuleException);
    state->nullTable = 0;
    state->holeyTable = 1;
    EXPECT_THROW(MessageBusLib{library}, ModuleException);
    state->holeyTable = 0;
    EXPECT_EQ(0, state->liveHandles);
    const std::wstring log = ProcessLog();
    EXPECT_EQ(1u, CountLines(log, L"Failed to get message bus handle. Error code: MODULE_STATUS_UNSUCCESSFUL(2147483650). "
                                  L"Throwing ModuleException."));
    EXPECT_EQ(2u, CountLines(log, L"Failed to get message bus functions object. Throwing ModuleException."));

    // The last share of a client that loaded the library, dropped on the library's thread: it stays loaded, and its
    // handle is left to the host's next call.
    client = std::make_shared<MessageBusClient>(std::make_shared<MessageBusLib>(std::move(library)), nullptr);
    // The handler drops the test's last share from the double's worker thread.
    ASSERT_EQ(0u, client->subscribe(L"End", [&](std::shared_ptr<Message>) { return client.reset(), 0ul; }));
    ASSERT_EQ(0u, client->publish(Named(L"End")));
    ASSERT_TRUE(waitIdle(5000));
    // The library is still loaded and the handle still live, awaiting the host's next call.
    EXPECT_NE(nullptr, GetModuleHandleW(L"Quorra.dll"));
    EXPECT_EQ(1, state->liveHandles);

    // A handler's publish is inside the bus while the host destroys the module on its own thread: the last share goes
    // on the delivery thread, and the handle is released by the host's next call, outside the bus's deliveries.
    ASSERT_TRUE(machine.SetInstallDir(TestPki::SignedFolder() + L"\\quorra_signed"));
    const ModuleFunctionTable& table = *static_cast<const ModuleFunctionTable*>(CreateObject(0));
    ModuleHandle* moduleHandle = nullptr;
    ASSERT_EQ(0u, table.NewModule(&moduleHandle, nullptr));
    ASSERT_EQ(0u, table.InitializeModule(moduleHandle, L"m", L"s", 0, nullptr, nullptr, nullptr, nullptr));
    auto* module = dynamic_cast<BaseModule*>(moduleHandle->module);
    // Static so the captureless lambda stored in onPublish, a plain function pointer, can reach
    // them.
    static std::promise<void> entered, destroyed;
    static bool unheld = false; // the destroy answered while the publish was still inside the bus
    unsigned long inner = 1;
    // The handler publishes from the worker, and the hook it sets holds that inner publish in the
    // bus until the destroy below has returned.
    ASSERT_EQ(0u, module->subscribe(L"Last", [&](std::shared_ptr<Message>) {
        state->onPublish = [] {
            entered.set_value();
            unheld = destroyed.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        };
        return inner = module->publish(Named(L"Inner")), 0ul;
    }));
    ASSERT_EQ(0u, module->publish(Named(L"Last")));
    // Waits until the inner publish is held inside the bus.
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(std::chrono::seconds(10)));
    // Cleared so later publishes are not held.
    state->onPublish = nullptr;
    // Must return while the inner publish is still held; the hook's wait records that in unheld.
    EXPECT_EQ(0u, table.DestroyModule(moduleHandle));
    destroyed.set_value();
    ASSERT_TRUE(waitIdle(10000));
    EXPECT_TRUE(unheld);
    EXPECT_EQ(0u, inner);
    // The host's next call, even one refused for a null handle, releases the leftover handles, on
    // this thread and outside any delivery.
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, table.StartModule(nullptr));
    EXPECT_EQ(0, state->liveHandles);
    EXPECT_EQ(0, state->lastReleaseInDelivery);
    EXPECT_EQ(static_cast<long>(GetCurrentThreadId()), state->lastReleaseThread);

    // Pulseproxy.dll's own module, ended by its handler inside a delivery: its unsubscribes wait for the host's next
    // call, so the host's FreeLibrary leaves the code the bus still calls, and the bus finds the module gone.
    HMODULE dll = LoadLibraryW(TestPki::SignedFile(L"Pulseproxy.dll").c_str());
    auto* own = static_cast<const ModuleFunctionTable*>(
        reinterpret_cast<CreateObjectFn>(reinterpret_cast<void*>(GetProcAddress(dll, "CreateObject")))(0));
    ASSERT_EQ(0u, own->NewModule(&moduleHandle, nullptr));
    ASSERT_EQ(0u, own->InitializeModule(moduleHandle, L"m", L"s", 0, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(0u, dynamic_cast<BaseModule*>(moduleHandle->module)->subscribe(L"quit", [&](std::shared_ptr<Message>) {
        return own->DestroyModule(moduleHandle);
    }));
    ASSERT_EQ(0u, functions->getHandle(&handle));
    // First round: the handler destroys the module inside the delivery and returns 0. Second,
    // after FreeLibrary: the bus still reaches the callback and finds the module gone,
    // MODULE_STATUS_NOT_FOUND.
    for (const long result : {0l, static_cast<long>(MODULE_STATUS_NOT_FOUND)}) {
        if (result) FreeLibrary(dll);
        // Published straight through the table with a null header, so the double builds a default
        // version-2 one.
        ASSERT_EQ(0u, functions->publish(handle, nullptr, L"quit", nullptr, nullptr));
        ASSERT_TRUE(waitIdle(10000));
        EXPECT_EQ(result, state->lastDeliveryResult);
    }
    // Loaded again it is the same copy, not a fresh one at the same address: its next call makes those ends.
    dll = LoadLibraryW(TestPki::SignedFile(L"Pulseproxy.dll").c_str());
    // The same copy's next call carries out the deferred ends; then the test's own handle is given
    // back and none is left live.
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, own->StartModule(nullptr));
    EXPECT_EQ(0u, functions->releaseHandle(handle));
    EXPECT_EQ(0, state->liveHandles);
    FreeLibrary(dll);
}
