/*
 * Plays the host application inside the test process. Code under test starts at root(), gets the
 * shared services from GetService and new connections from CreateComponent, while the test steers
 * the answers and reads back the recorded calls through FakeHost. Reference counts are kept only
 * as evidence: the objects belong to FakeHost and live as long as it does. Calls may come from
 * several threads, so shared state sits behind a mutex or in an atomic, and signals are sent with
 * none of these mutexes held.
 */
#include "fakehost.h"

#include <cstring>
#include <functional>
#include <thread>

namespace {

// The base interface's name, which queryAs accepts for each fake beside its own.
constexpr const char* kIUnknown = "IUnk_UUID";

// A null on either side is no match, even against another null, so callers may pass on names
// unchecked.
bool sameName(const char* a, const char* b)
{
    return a && b && std::strcmp(a, b) == 0;
}

// Runs `fn` on a thread of the host's own and waits for it, or right here.
void raise(bool onHostThread, const std::function<void()>& fn)
{
    // Here the handlers run inside the caller's own call, so they may come back into the fake
    // before it returns.
    if (!onHostThread) {
        fn();
        return;
    }
    std::thread host(fn);
    // The join means that the handlers have finished when raise returns, even on the other thread.
    // A handler that waits for the calling thread would therefore block both.
    host.join();
}

// The shared body of the QueryInterface methods. The caller passes the pointer already cast to the
// interface, because a void* keeps no type and has to hold the very address that the receiver will
// cast back. An unknown name sets *out to null.
template <class Self, class I>
bool queryAs(Self* self, I* asInterface, const char* wanted, const char* name, void** out)
{
    if (!out)
        return false;
    if (sameName(name, wanted) || sameName(name, kIUnknown)) {
        // The reference is taken for the receiver, who has to release it.
        self->AddRef();
        *out = asInterface;
        return true;
    }
    *out = nullptr;
    return false;
}

// A member of Impl, so a Release down to zero does not destroy it.
class FakeAuthentication final : public hx::IZentuAuthentication {
public:
    unsigned long AddRef() override { return refs.add(); }
    unsigned long Release() override { return refs.release(); }
    bool QueryInterface(const char* name, void** out) override
    {
        return queryAs(this, static_cast<hx::IZentuAuthentication*>(this), hx::kIAuthentication, name, out);
    }
    std::uint64_t GetCurrentUserId() override { return userId.load(); }

    fakehost_detail::RefCount refs;
    // Atomic, because a test may change the user while another thread is asking.
    std::atomic<std::uint64_t> userId{12345};
};

class FakeLoginTicket final : public hx::IZentuLoginTicket {
public:
    unsigned long AddRef() override { return refs.add(); }
    unsigned long Release() override { return refs.release(); }
    bool QueryInterface(const char* name, void** out) override
    {
        return queryAs(this, static_cast<hx::IZentuLoginTicket*>(this), hx::kILoginTicket, name, out);
    }

    // Records the request, then answers according to the mode. In both automatic modes the answer
    // has arrived before this method returns; in any other mode nothing is sent until the test
    // calls answerTicket.
    void RequestTicket(std::uint32_t cookie) override
    {
        FakeHost::TicketMode m;
        std::wstring text;
        {
            // Mode and ticket are copied under the lock and the answer is sent after it is freed.
            // A handler that asks for another ticket would otherwise wait for a mutex its own
            // caller holds.
            std::lock_guard<std::mutex> lock(mutex);
            requests.append(cookie);
            m = mode;
            text = ticket;
        }
        if (m == FakeHost::TicketMode::AutoOnHostThread)
            answer(cookie, text, true);
        else if (m == FakeHost::TicketMode::AutoSameThread)
            answer(cookie, text, false);
    }

    void answer(std::uint32_t cookie, const std::wstring& text, bool onHostThread)
    {
        raise(onHostThread, [this, cookie, text] { SigTicketArrived.send(cookie, text); });
    }

    fakehost_detail::RefCount refs;
    mutable std::mutex mutex;
    QList<std::uint32_t> requests;
    FakeHost::TicketMode mode = FakeHost::TicketMode::AutoOnHostThread;
    std::wstring ticket = L"ticket-1";
};

// Keeps the three kinds of call in one list, so a test can check their order as well as their
// content. A null event id is stored as empty text.
class FakeDataReport final : public hx::IZentuDataReport {
public:
    unsigned long AddRef() override { return refs.add(); }
    unsigned long Release() override { return refs.release(); }
    bool QueryInterface(const char* name, void** out) override
    {
        return queryAs(this, static_cast<hx::IZentuDataReport*>(this), hx::kIDataReport, name, out);
    }

    void BeginReport(const char* eventId, const std::wstring& productKey) override
    {
        record({"begin", eventId ? eventId : "", productKey, std::string()});
    }
    void AddReportText(const char* eventId, const std::string& text) override
    {
        record({"add", eventId ? eventId : "", std::wstring(), text});
    }
    void SendReport(const char* eventId) override
    {
        record({"send", eventId ? eventId : "", std::wstring(), std::string()});
    }

    void record(FakeHost::ReportCall call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.append(std::move(call));
    }

    fakehost_detail::RefCount refs;
    mutable std::mutex mutex;
    QList<FakeHost::ReportCall> calls;
};

} // namespace

// The root object and the owner of everything it hands out. Its mutex guards `absent` and
// `connections`; the ticket and report fakes have their own.
class FakeHost::Impl final : public hx::IHxServiceRoot {
public:
    unsigned long AddRef() override { return rootRefs.add(); }
    unsigned long Release() override { return rootRefs.release(); }
    bool QueryInterface(const char* name, void** out) override
    {
        return queryAs(this, static_cast<hx::IHxServiceRoot*>(this), "IHxServiceRoot_UUID", name, out);
    }

    // A null `out` is reported first; after that *out is null unless a connection is made. Only
    // the service connection's name is known here, and any other fails as creationFails does.
    long CreateComponent(const char* name, void*, hx::IHxUnknown** out) override
    {
        if (!out)
            return hx::kE_POINTER;
        *out = nullptr;
        if (!sameName(name, hx::kServiceConnection) || creationFails.load())
            return hx::kE_FAIL;
        auto conn = std::make_unique<FakeServiceConnection>();
        // The receiver starts with one reference, while the unique_ptr in `connections` keeps the
        // object itself. A test can thus still inspect a connection that the code under test has
        // released.
        conn->AddRef();
        *out = conn.get();
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(std::move(conn));
        return hx::kS_OK;
    }

    hx::IHxUnknown* GetService(const char* name) override
    {
        // Counted before any check, so lookups of absent or unknown services are included.
        ++lookups;
        hx::IHxUnknown* service = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The null test has to come first, since the set's lookup would build a std::string
            // from the name.
            if (!name || absent.count(name))
                return nullptr;
        }
        if (sameName(name, hx::kCommonService))
            service = &auth;
        else if (sameName(name, hx::kLoginTicketService))
            service = &ticket;
        else if (sameName(name, hx::kMainFrameService))
            service = &report;
        // As with CreateComponent, the receiver gets a reference of its own and must release it.
        if (service)
            service->AddRef();
        return service;
    }

    fakehost_detail::RefCount rootRefs;
    FakeAuthentication auth;
    FakeLoginTicket ticket;
    FakeDataReport report;
    mutable std::mutex mutex;
    std::set<std::string> absent;
    std::vector<std::unique_ptr<FakeServiceConnection>> connections;
    std::atomic<bool> creationFails{false};
    std::atomic<int> lookups{0};
};

FakeHost::FakeHost() : d(std::make_unique<Impl>()) {}

FakeHost::~FakeHost() = default;

// Lends the pointer without adding a reference; it is valid until the FakeHost is destroyed.
hx::IHxServiceRoot* FakeHost::root()
{
    return d.get();
}

void FakeHost::setUserId(std::uint64_t uid)
{
    d->auth.userId.store(uid);
}

// Affects later lookups only. A service pointer handed out earlier keeps working.
void FakeHost::setServiceAbsent(const std::string& serviceName, bool absent)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (absent)
        d->absent.insert(serviceName);
    else
        d->absent.erase(serviceName);
}

void FakeHost::setComponentCreationFails(bool fails)
{
    d->creationFails.store(fails);
}

void FakeHost::setTicketMode(TicketMode mode)
{
    std::lock_guard<std::mutex> lock(d->ticket.mutex);
    d->ticket.mode = mode;
}

void FakeHost::setTicket(const std::wstring& ticket)
{
    std::lock_guard<std::mutex> lock(d->ticket.mutex);
    d->ticket.ticket = ticket;
}

QList<std::uint32_t> FakeHost::ticketRequests() const
{
    std::lock_guard<std::mutex> lock(d->ticket.mutex);
    return d->ticket.requests;
}

// Sends whatever cookie it is given without looking at the recorded requests, so a test can also
// send late, repeated or unasked answers.
void FakeHost::answerTicket(std::uint32_t cookie, const std::wstring& ticket, bool onHostThread)
{
    d->ticket.answer(cookie, ticket, onHostThread);
}

QList<FakeHost::ReportCall> FakeHost::reportCalls() const
{
    std::lock_guard<std::mutex> lock(d->report.mutex);
    return d->report.calls;
}

void FakeHost::clearReportCalls()
{
    std::lock_guard<std::mutex> lock(d->report.mutex);
    d->report.calls.clear();
}

int FakeHost::connectionCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return static_cast<int>(d->connections.size());
}

// Connections are numbered from 0 in the order of creation, and an index outside the list gives
// null. The pointer stays good when more are added, because the list holds pointers and not the
// objects.
FakeServiceConnection* FakeHost::connection(int index) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (index < 0 || index >= static_cast<int>(d->connections.size()))
        return nullptr;
    return d->connections[static_cast<std::size_t>(index)].get();
}

// Adds up the references still held on services and connections. Those on the root are left out.
int FakeHost::liveReferences() const
{
    long total = d->auth.refs.count() + d->ticket.refs.count() + d->report.refs.count();
    std::lock_guard<std::mutex> lock(d->mutex);
    for (const auto& c : d->connections)
        total += c->references();
    return static_cast<int>(total);
}

// Unlike liveReferences, this includes the root.
int FakeHost::referenceErrors() const
{
    int total = d->auth.refs.errors() + d->ticket.refs.errors() + d->report.refs.errors() + d->rootRefs.errors();
    std::lock_guard<std::mutex> lock(d->mutex);
    for (const auto& c : d->connections)
        total += c->referenceErrors();
    return total;
}

int FakeHost::serviceLookups() const
{
    return d->lookups.load();
}

FakeServiceConnection::FakeServiceConnection() = default;

FakeServiceConnection::~FakeServiceConnection() = default;

unsigned long FakeServiceConnection::AddRef()
{
    return m_refs.add();
}

unsigned long FakeServiceConnection::Release()
{
    return m_refs.release();
}

bool FakeServiceConnection::QueryInterface(const char* name, void** out)
{
    return queryAs(this, static_cast<hx::IZentuServiceConnectionEx*>(this), hx::kIServiceConnectionEx, name, out);
}

void FakeServiceConnection::Subscribe(std::uint32_t appId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subscribed.append(appId);
}

bool FakeServiceConnection::IsConnected()
{
    ++m_isConnectedCalls;
    return m_connected.load();
}

// Cookie and flag are appended under one lock, so entry i of openedCookies and entry i of
// openFlags belong to the same call. If nextCookie() said 7, this returns 7 and the next call 8.
std::uint32_t FakeServiceConnection::OpenChannel(int flag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint32_t cookie = m_nextCookie++;
    m_opened.append(cookie);
    m_openFlags.append(flag);
    return cookie;
}

// Only records the cookie, whether or not it was opened, so a double close shows up as two
// entries.
void FakeServiceConnection::CloseChannel(std::uint32_t cookie)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed.append(cookie);
}

QList<std::uint32_t> FakeServiceConnection::subscribedAppIds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subscribed;
}

// Changes what IsConnected answers but sends no signal; raiseConnected does the reverse.
void FakeServiceConnection::setConnected(bool connected)
{
    m_connected.store(connected);
}

// Lets a test learn the coming channel's cookie before the code under test opens it.
std::uint32_t FakeServiceConnection::nextCookie() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nextCookie;
}

QList<std::uint32_t> FakeServiceConnection::openedCookies() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opened;
}

QList<int> FakeServiceConnection::openFlags() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_openFlags;
}

QList<std::uint32_t> FakeServiceConnection::closedCookies() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

int FakeServiceConnection::isConnectedCalls() const
{
    return m_isConnectedCalls.load();
}

void FakeServiceConnection::raiseConnected(bool onHostThread)
{
    raise(onHostThread, [this] { SigConnected.send(); });
}

// The cookie is not compared with the open channels, so data for a closed or unknown one can be
// sent too.
void FakeServiceConnection::raiseData(std::uint32_t cookie, const std::string& data, bool onHostThread)
{
    raise(onHostThread, [this, cookie, data] { SigDataArrived.send(cookie, data); });
}
