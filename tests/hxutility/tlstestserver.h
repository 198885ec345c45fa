#pragma once

// An https server on 127.0.0.1 with a fresh self-signed certificate for
// 127.0.0.1, for the peer-verification tests of both HTTP clients.

#include "tempdir.h"

#include <httplib.h>

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <memory>
#include <string>
#include <thread>

class TlsTestServer {
public:
    TlsTestServer()
    {
        m_ready = makeCertificate(QStringLiteral("cert.pem"), QStringLiteral("key.pem"))
                  && makeCertificate(QStringLiteral("other.pem"), QStringLiteral("otherkey.pem"));
        if (!m_ready)
            return;
        m_server = std::make_unique<httplib::SSLServer>(certificateFile().c_str(),
                                                        m_dir.file(QStringLiteral("key.pem")).toStdString().c_str());
        auto answer = [](const httplib::Request&, httplib::Response& response) {
            response.set_content("{\"secure\":1}", "application/json");
            // Closing keeps stop() from waiting out a kept-alive connection.
            response.set_header("Connection", "close");
        };
        m_server->Get(".*", answer);
        m_server->Put(".*", answer);
        m_server->Post(".*", answer);
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_ready = m_server->is_valid() && m_port > 0;
        if (m_ready)
            m_thread = std::thread([this] { m_server->listen_after_bind(); });
    }

    ~TlsTestServer()
    {
        if (m_thread.joinable()) {
            m_server->stop();
            m_thread.join();
        }
    }

    bool ready() const { return m_ready; }
    std::string url(const std::string& target) const
    {
        return "https://127.0.0.1:" + std::to_string(m_port) + target;
    }
    // The server's own certificate: the CA file that makes it trusted.
    std::string certificateFile() const { return m_dir.file(QStringLiteral("cert.pem")).toStdString(); }
    // A certificate unrelated to the server.
    std::string otherCertificateFile() const { return m_dir.file(QStringLiteral("other.pem")).toStdString(); }

private:
    bool makeCertificate(const QString& cert, const QString& key)
    {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                       QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                       QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
                       QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                       QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                       QStringLiteral("-keyout"), m_dir.file(key), QStringLiteral("-out"), m_dir.file(cert)});
        return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit
               && openssl.exitCode() == 0 && QFile::exists(m_dir.file(cert));
    }

    TempDir m_dir;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    int m_port = 0;
    bool m_ready = false;
};
