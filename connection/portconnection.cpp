/*
 * Brings the driver connection up and takes it down again in the reverse order. setup() starts
 * COM, gets the service and gives the receive observer its worker; openDevice() then holds a
 * device, the first of its ports that opens and an out thread on that port, which sendMessage()
 * uses. The receive observer is made once and registered anew with each port opened, while
 * watching for devices runs independently of whether a port is open.
 */
#include "portconnection.h"

#include "devicechangeobserver.h"
#include "workers/outthread.h"
#include "driverinterface/usbbulkport.h"
#include "usbbulkportobserver.h"

#include <new>

PortConnection::PortConnection()
    : m_receiveObserver(new (std::nothrow) UsbBulkPortObserver)
{
}

PortConnection::~PortConnection()
{
    teardown();
    // Its final Release finds no receive worker left.
    if (m_receiveObserver)
        m_receiveObserver->Release();
}

bool PortConnection::setup(MessageTarget *owner)
{
    // A repeated call without teardown() between starts nothing: owner is ignored, and a service
    // missing the first time is not looked for again.
    if (m_comInitialized)
        return isDriverPresent();
    CoInitialize(nullptr);
    m_comInitialized = true;

    m_service = createService();

    if (m_service && m_receiveObserver)
        m_receiveObserver->createReceiveThread(owner);
    return isDriverPresent();
}

bool PortConnection::watchDevices(DeviceChangeTarget *target)
{
    // Already watching counts as success and keeps the first target.
    if (!m_service || m_notifier)
        return m_notifier != nullptr;
    void *notifier = nullptr;
    if (FAILED(m_service->QueryInterface(IID_IUsbDeviceNotifier, &notifier)) || !notifier)
        return false;
    m_notifier = static_cast<IUsbDeviceNotifier *>(notifier);
    m_deviceObserver = new (std::nothrow) DeviceChangeObserver(target);
    if (!m_deviceObserver || FAILED(m_notifier->SetDeviceObserver(m_deviceObserver))) {
        // Drops the notifier too, so that m_notifier is null after a failure and a later call
        // tries afresh.
        stopWatchingDevices();
        return false;
    }
    return true;
}

void PortConnection::stopWatchingDevices()
{
    if (m_notifier) {
        // Must come while the notifier is still held, and before our reference to the observer
        // goes.
        m_notifier->SetDeviceObserver(nullptr);
        m_notifier->Release();
        m_notifier = nullptr;
    }
    if (m_deviceObserver) {
        m_deviceObserver->Release();
        m_deviceObserver = nullptr;
    }
}

void PortConnection::teardown()
{
    closePort();
    stopWatchingDevices();
    // Only after closePort() has withdrawn the observer from the port, since Notify() uses the
    // worker without a lock.
    if (m_receiveObserver)
        m_receiveObserver->destroyReceiveThread();
    if (m_service) {
        m_service->Release();
        m_service = nullptr;
    }
    if (m_comInitialized) {
        CoUninitialize();
        m_comInitialized = false;
    }
}

IUsbBulkPortService *PortConnection::createService()
{
    IUsbBulkPortService *created = nullptr;
    const HRESULT result = CoCreateInstance(CLSID_UsbBulkPortService, nullptr,
                                            CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                            IID_IUsbBulkPortService, reinterpret_cast<void **>(&created));
    if (FAILED(result) || !created)
        return nullptr;
    void *held = nullptr;
    const bool ok = SUCCEEDED(created->QueryInterface(IID_IUsbBulkPortService, &held));
    // The query took a reference of its own, so this one goes whether or not it succeeded.
    created->Release();
    return ok ? static_cast<IUsbBulkPortService *>(held) : nullptr;
}

HRESULT PortConnection::openFirstPort(IUsbBulkDevice *device, IUsbBulkPort **port)
{
    *port = nullptr;
    ULONG portCount = 0;
    if (FAILED(device->GetPortCount(&portCount)))
        portCount = 0;
    // Stays S_FALSE only when the loop never runs: no ports, or a count that could not be read.
    HRESULT failure = S_FALSE;
    for (ULONG j = 0; j < portCount; ++j) {
        const HRESULT result = device->GetPort(j, port);
        if (SUCCEEDED(result) && *port)
            return S_OK;
        // A success without a port becomes E_POINTER, so it cannot pass for an opened one. Later
        // refusals replace earlier ones: busy, then access denied, returns access denied.
        failure = FAILED(result) ? result : E_POINTER;
        *port = nullptr;
    }
    return failure;
}

PortConnection::OpenResult PortConnection::openDevice(ULONG index, HRESULT *failure)
{
    // Done before any check, so that no earlier port stays open whatever the outcome.
    closePort();
    if (!m_service)
        return OpenResult::NoDevice;

    IUsbBulkDevice *device = nullptr;
    HRESULT result = m_service->GetDevice(index, &device);
    if (FAILED(result) || !device) {
        if (failure)
            *failure = FAILED(result) ? result : E_POINTER;
        return OpenResult::NoDevice;
    }

    IUsbBulkPort *port = nullptr;
    result = openFirstPort(device, &port);
    // Not FAILED(): S_FALSE, the answer for no port at all, counts as success to that macro.
    if (result != S_OK) {
        if (failure)
            *failure = result == S_FALSE ? PortFailures::kNoUsableInterface : result;
        device->Release();
        return OpenResult::NoPort;
    }

    m_device = device;
    m_port = port;
    // Registered before the out thread exists, so that a reply to the first message already finds
    // its observer.
    if (m_receiveObserver)
        m_port->SetObserver(kObserverReceive, m_receiveObserver);
    m_outThread = new (std::nothrow) OutThread(m_port);
    if (failure)
        *failure = S_OK;
    return OpenResult::Opened;
}

void PortConnection::closePort()
{
    // The out thread was given m_port, so it goes while the port is still held.
    if (m_outThread) {
        delete m_outThread;
        m_outThread = nullptr;
    }
    if (m_port) {
        if (m_receiveObserver)
            m_port->SetObserver(kObserverWithdraw, m_receiveObserver);
        m_port->Release();
        m_port = nullptr;
    }
    if (m_device) {
        m_device->Release();
        m_device = nullptr;
    }
}

bool PortConnection::sendMessage(const ByteVector &message)
{
    return m_outThread ? m_outThread->send(message) : false;
}
