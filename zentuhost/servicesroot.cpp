/*
 * Holds three services for its lifetime, releasing each once in the destructor, and finds them by
 * exact name. Service connections are created on request instead; all share one registry and use
 * the same login-ticket service. Stopping therefore runs from the connections to the ticket
 * service, and the destructor repeats it before releasing anything.
 */
#include "servicesroot.h"

#include <cstring>

#include "authenticationservice.h"
#include "connectionregistry.h"
#include "datareportservice.h"
#include "hostlog.h"
#include "loginticketservice.h"
#include "serviceconnection.h"

ServicesRoot::ServicesRoot(const Settings& settings)
    : HxRefCounted("IHxServiceRoot_UUID"),
      m_settings(settings),
      m_authentication(new AuthenticationService(settings.userId)),
      m_loginTicket(new LoginTicketService(settings.userId, settings.secretFile)),
      m_dataReport(new DataReportService(settings.dataReportFile)),
      m_connections(std::make_shared<ConnectionRegistry>())
{
}

ServicesRoot::~ServicesRoot()
{
    shutdown();
    m_dataReport->Release();
    m_loginTicket->Release();
    m_authentication->Release();
}

long ServicesRoot::CreateComponent(const char* name, void*, hx::IHxUnknown** out)
{
    if (!out)
        return hx::kE_POINTER;
    *out = nullptr;
    // Null and unknown names both fail here, after *out was cleared, so the caller never keeps a
    // stale pointer.
    if (!name || std::strcmp(name, hx::kServiceConnection) != 0) {
        HOSTLOG << "no component named [" << (name ? name : "") << "]";
        return hx::kE_FAIL;
    }
    *out = new ServiceConnection(m_connections, m_loginTicket, m_settings.logApiBase,
                                 m_settings.caFile);
    return hx::kS_OK;
}

hx::IHxUnknown* ServicesRoot::GetService(const char* name)
{
    if (!name)
        return nullptr;
    hx::IHxUnknown* service = nullptr;
    if (std::strcmp(name, hx::kCommonService) == 0)
        service = m_authentication;
    else if (std::strcmp(name, hx::kLoginTicketService) == 0)
        service = m_loginTicket;
    else if (std::strcmp(name, hx::kMainFrameService) == 0)
        service = m_dataReport;
    // This reference belongs to the caller, who must release it; an unknown name returns null.
    if (service)
        service->AddRef();
    return service;
}

void ServicesRoot::shutdown()
{
    // Connections stop first because their polling threads use the ticket service.
    m_connections->shutdownAll();
    m_loginTicket->shutdown();
}
