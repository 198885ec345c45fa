#pragma once

// The bridge to the client's secondary log collector, libPellCollect.so,
// which lies beside the component: starts it for the signed-in user and hands
// it every message of its own service channel.

#include <QObject>
#include <QString>

#include <cstdint>
#include <string>

#include "hx/hxcom.h"
#include "hx/sigslot.h"

class PellCollectWork : public QObject, public xsignals::trackable {
    Q_OBJECT
public:
    explicit PellCollectWork(QObject* parent = nullptr);
    ~PellCollectWork() override;

    // libPellCollect.so in `folder`.
    static QString libraryPathIn(const QString& folder);
    // The folder that holds the component library.
    static QString componentFolder();
    // Name of the folder that holds the host framework's libhxui.so.
    static QString hostFolderName();

    bool isLibraryLoaded() const { return m_module != nullptr; }
    bool ownsLibrary() const { return m_bOwnModule; }
    std::uint32_t channelCookie() const { return m_channelCookie; }

private:
    void _init();
    void _loadDll();
    void callStartLogCollector();
    void callEnablePullLog();
    // Runs on the host thread that raises the event.
    void forwardServiceData(std::uint32_t cookie, std::string data);

    hx::IZentuServiceConnectionEx* m_serviceConnection = nullptr;
    std::uint32_t m_channelCookie = 0;
    void* m_module = nullptr;
    bool m_bOwnModule = false;
};
