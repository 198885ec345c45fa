#pragma once

// The host's service root: hands out the three services it holds for the
// whole run and creates a service connection per CreateComponent call.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

#include "hxrefcounted.h"

class AuthenticationService;
class ConnectionRegistry;
class DataReportService;
class LoginTicketService;

class ServicesRoot : public HxRefCounted<hx::IHxServiceRoot> {
public:
    struct Settings {
        std::uint64_t userId = 0;
        QString secretFile;     // login secret shared with the back end
        QString dataReportFile; // where data-report records go
        QByteArray logApiBase;  // base URL of the log API (push long-poll)
        QByteArray caFile;      // CA file for https (empty: system store)
    };

    explicit ServicesRoot(const Settings& settings);

    long CreateComponent(const char* name, void* reserved, hx::IHxUnknown** out) override;
    hx::IHxUnknown* GetService(const char* name) override;

    // Ends every thread of the services (ticket answers, long-polls). The
    // services stay valid objects; call after the component has stopped.
    void shutdown();

    // The login-ticket service, for the host's own requests. Lives as long as this root.
    LoginTicketService* loginTickets() const { return m_loginTicket; }

protected:
    ~ServicesRoot() override;

private:
    const Settings m_settings;
    AuthenticationService* m_authentication;
    LoginTicketService* m_loginTicket;
    DataReportService* m_dataReport;
    std::shared_ptr<ConnectionRegistry> m_connections;
};
