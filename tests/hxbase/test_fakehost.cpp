/*
 * Checks the fake host that stands in for the real one, so that tests built on it can rely on its
 * reference counts, signals and call records. Each test asks the host's root for a service or
 * component, turns it into a typed interface and drives it as a client would. A listener connected
 * to the signals records what arrives and, for some signals, on which thread. The host's counters
 * then show whether each reference taken was given back.
 */
#include "fakehost.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The reference from GetService is given up inside the query, so the caller holds just the
// returned interface and must Release it. An interface the service does not offer gives null and
// leaves no reference behind.
template <class I>
I* take(FakeHost& host, const char* service, const char* iface)
{
    return hx::queryAndRelease<I>(host.root()->GetService(service), iface);
}

// The vectors have no lock, so a signal raised on another thread must be fully delivered before
// the test reads them.
class Listener : public xsignals::trackable {
public:
    // Disconnects while the vectors still exist; a signal arriving later would write into
    // destroyed members.
    ~Listener() override { disconnect_all(); }
    void ticket(std::uint32_t cookie, std::wstring text)
    {
        cookies.push_back(cookie);
        tickets.push_back(text);
        threads.push_back(std::this_thread::get_id());
    }
    void connected() { threads.push_back(std::this_thread::get_id()); }
    void data(std::uint32_t cookie, std::string text)
    {
        cookies.push_back(cookie);
        payloads.push_back(text);
    }
    std::vector<std::uint32_t> cookies;
    std::vector<std::wstring> tickets;
    std::vector<std::string> payloads;
    std::vector<std::thread::id> threads;
};

TEST(FakeHost, ServicesCountTheirReferences)
{
    FakeHost host;
    // The largest 64-bit value shows that the id is not narrowed or made signed on its way.
    host.setUserId(18446744073709551615ull);
    auto* auth = take<hx::IZentuAuthentication>(host, hx::kCommonService, hx::kIAuthentication);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(host.liveReferences(), 1);
    EXPECT_EQ(auth->GetCurrentUserId(), 18446744073709551615ull);
    auth->Release();
    EXPECT_EQ(host.liveReferences(), 0);
    EXPECT_EQ(take<hx::IZentuDataReport>(host, hx::kCommonService, hx::kIDataReport), nullptr);
    EXPECT_EQ(host.liveReferences(), 0);

    host.setServiceAbsent(hx::kCommonService, true);
    EXPECT_EQ(host.root()->GetService(hx::kCommonService), nullptr);
    host.setServiceAbsent(hx::kCommonService, false);
    // This interface is not released, so one live reference remains. A reference still held is not
    // counted as a reference error.
    EXPECT_NE(take<hx::IZentuAuthentication>(host, hx::kCommonService, hx::kIAuthentication), nullptr);
    EXPECT_EQ(host.liveReferences(), 1);
    EXPECT_EQ(host.referenceErrors(), 0);
}

TEST(FakeHost, TicketsAndReports)
{
    FakeHost host;
    Listener l;
    auto* tickets = take<hx::IZentuLoginTicket>(host, hx::kLoginTicketService, hx::kILoginTicket);
    ASSERT_NE(tickets, nullptr);
    tickets->SigTicketArrived.connect(&l, &Listener::ticket);
    // Cookie 3 is answered in the mode the host starts with, from another thread. Cookie 4 is
    // answered on the calling thread, and cookie 5 waits until answerTicket is called.
    tickets->RequestTicket(3);
    host.setTicketMode(FakeHost::TicketMode::AutoSameThread);
    host.setTicket(L"t2");
    tickets->RequestTicket(4);
    host.setTicketMode(FakeHost::TicketMode::Manual);
    tickets->RequestTicket(5);
    EXPECT_EQ(l.cookies, (std::vector<std::uint32_t>{3, 4}));
    host.answerTicket(5, L"late", false);
    tickets->Release();
    // Requests are recorded when made, whether or not they have been answered.
    EXPECT_EQ(host.ticketRequests(), (QList<std::uint32_t>{3, 4, 5}));
    EXPECT_EQ(l.tickets, (std::vector<std::wstring>{L"ticket-1", L"t2", L"late"}));
    EXPECT_NE(l.threads[0], std::this_thread::get_id());
    EXPECT_EQ(l.threads[1], std::this_thread::get_id());

    auto* report = take<hx::IZentuDataReport>(host, hx::kMainFrameService, hx::kIDataReport);
    ASSERT_NE(report, nullptr);
    report->BeginReport("20016125", L"key");
    report->AddReportText("20016125", "status=3");
    report->SendReport("20016125");
    report->Release();
    const auto calls = host.reportCalls();
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0].op, "begin");
    EXPECT_EQ(calls[0].productKey, L"key");
    EXPECT_EQ(calls[1].op, "add");
    EXPECT_EQ(calls[1].text, "status=3");
    EXPECT_EQ(calls[2].op, "send");
    EXPECT_EQ(calls[2].eventId, "20016125");
    EXPECT_EQ(host.liveReferences(), 0);
}

TEST(FakeHost, ServiceConnections)
{
    FakeHost host;
    hx::IHxUnknown* obj = nullptr;
    host.setComponentCreationFails(true);
    // A failed creation must return a nonzero code and leave the out pointer null.
    EXPECT_NE(host.root()->CreateComponent(hx::kServiceConnection, nullptr, &obj), 0);
    EXPECT_EQ(obj, nullptr);
    host.setComponentCreationFails(false);
    EXPECT_NE(host.root()->CreateComponent("com.zentu.other", nullptr, &obj), 0);
    ASSERT_EQ(host.root()->CreateComponent(hx::kServiceConnection, nullptr, &obj), 0);
    // The query uses up the reference in obj, so from here on only conn may be used and released.
    auto* conn = hx::queryAndRelease<hx::IZentuServiceConnectionEx>(obj, hx::kIServiceConnectionEx);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(host.connectionCount(), 1);
    FakeServiceConnection* fake = host.connection(0);
    EXPECT_EQ(static_cast<hx::IZentuServiceConnectionEx*>(fake), conn);
    EXPECT_EQ(host.liveReferences(), 1);

    Listener l;
    conn->SigConnected.connect(&l, &Listener::connected);
    conn->SigDataArrived.connect(&l, &Listener::data);
    conn->Subscribe(10558);
    EXPECT_FALSE(conn->IsConnected());
    // Changes the state alone; the signal needs raiseConnected. That is why just one thread id is
    // recorded at the end.
    fake->setConnected(true);
    EXPECT_TRUE(conn->IsConnected());
    // Looking at the next cookie does not consume it: the two channels opened next get 1 and 2,
    // although both pass the same argument.
    EXPECT_EQ(fake->nextCookie(), 1u);
    EXPECT_EQ(conn->OpenChannel(1), 1u);
    EXPECT_EQ(conn->OpenChannel(1), 2u);
    conn->CloseChannel(1);
    fake->raiseConnected();
    fake->raiseData(2, "push", false);
    EXPECT_EQ(fake->subscribedAppIds(), QList<std::uint32_t>{10558});
    EXPECT_EQ(fake->openedCookies(), (QList<std::uint32_t>{1, 2}));
    EXPECT_EQ(fake->closedCookies(), QList<std::uint32_t>{1});
    ASSERT_EQ(l.threads.size(), 1u);
    EXPECT_NE(l.threads[0], std::this_thread::get_id());
    EXPECT_EQ(l.payloads, std::vector<std::string>{"push"});
    conn->Release();
    EXPECT_EQ(host.liveReferences(), 0);
    // One Release too many, on purpose. The fake must outlive its last reference so that this call
    // can be counted as an error.
    conn->Release();
    EXPECT_EQ(host.referenceErrors(), 1);
}

} // namespace
