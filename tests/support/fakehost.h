#pragma once

// An in-process host for component tests: a service root with the four
// services the component uses, each with real reference counting, and
// recordings of every call the component makes.
//
// Events raised "on the host thread" run on a std::thread of the fake's own,
// which the raising call joins before it returns; otherwise they run on the
// calling thread.

#include <QList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hx/hxcom.h"

class FakeServiceConnection;

namespace fakehost_detail {

// Reference count of one fake object. The host owns the object; the count
// only tells what the component still holds.
class RefCount {
public:
    unsigned long add() { return static_cast<unsigned long>(++m_count); }
    unsigned long release()
    {
        const long left = --m_count;
        if (left < 0) {
            ++m_errors;
            m_count = 0;
            return 0;
        }
        return static_cast<unsigned long>(left);
    }
    long count() const { return m_count.load(); }
    int errors() const { return m_errors.load(); }

private:
    std::atomic<long> m_count{0};
    std::atomic<int> m_errors{0};
};

} // namespace fakehost_detail

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    hx::IHxServiceRoot* root();

    // The authentication service's answer (default 12345).
    void setUserId(std::uint64_t uid);
    // GetService of that name gives null while absent.
    void setServiceAbsent(const std::string& serviceName, bool absent);
    // CreateComponent("com.zentu.serviceconnection") fails while set.
    void setComponentCreationFails(bool fails);

    // Login ticket service.
    enum class TicketMode {
        Manual,           // requests are only recorded; answer with answerTicket
        AutoOnHostThread, // answered at once, on a host thread
        AutoSameThread    // answered at once, inside RequestTicket
    };
    void setTicketMode(TicketMode mode); // default AutoOnHostThread
    void setTicket(const std::wstring& ticket); // given by automatic answers (default L"ticket-1")
    QList<std::uint32_t> ticketRequests() const; // cookies asked for, in order
    void answerTicket(std::uint32_t cookie, const std::wstring& ticket, bool onHostThread = true);

    // Data report service: every call, in order.
    struct ReportCall {
        std::string op; // "begin", "add", "send"
        std::string eventId;
        std::wstring productKey; // "begin" only
        std::string text;        // "add" only
    };
    QList<ReportCall> reportCalls() const;
    void clearReportCalls();

    // Service connections created through CreateComponent, in creation order.
    // They stay inspectable after the component released them.
    int connectionCount() const;
    FakeServiceConnection* connection(int index) const;

    // References still held on every fake object other than the root (0 when
    // the component released everything it took).
    int liveReferences() const;
    // Releases beyond the references taken, on every fake object.
    int referenceErrors() const;
    // GetService calls so far, by any name.
    int serviceLookups() const;

    class Impl;

private:
    std::unique_ptr<Impl> d;
};

class FakeServiceConnection : public hx::IZentuServiceConnectionEx {
public:
    FakeServiceConnection();
    virtual ~FakeServiceConnection();

    // IHxUnknown
    unsigned long AddRef() override;
    unsigned long Release() override;
    bool QueryInterface(const char* name, void** out) override;
    // IZentuServiceConnectionEx
    void Subscribe(std::uint32_t appId) override;
    bool IsConnected() override;
    std::uint32_t OpenChannel(int flag) override;
    void CloseChannel(std::uint32_t cookie) override;

    QList<std::uint32_t> subscribedAppIds() const;
    void setConnected(bool connected); // what IsConnected answers (default false)
    std::uint32_t nextCookie() const;  // OpenChannel hands out 1, 2, 3 ...
    QList<std::uint32_t> openedCookies() const;
    QList<int> openFlags() const; // the flag of each OpenChannel call
    QList<std::uint32_t> closedCookies() const;
    int isConnectedCalls() const;

    // Emit SigConnected / SigDataArrived.
    void raiseConnected(bool onHostThread = true);
    void raiseData(std::uint32_t cookie, const std::string& data, bool onHostThread = true);

    long references() const { return m_refs.count(); }
    int referenceErrors() const { return m_refs.errors(); }

private:
    fakehost_detail::RefCount m_refs;
    mutable std::mutex m_mutex;
    QList<std::uint32_t> m_subscribed;
    QList<std::uint32_t> m_opened;
    QList<int> m_openFlags;
    QList<std::uint32_t> m_closed;
    std::uint32_t m_nextCookie = 1;
    std::atomic<bool> m_connected{false};
    std::atomic<int> m_isConnectedCalls{0};
};
