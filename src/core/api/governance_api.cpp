/*
 * Posts USB-event and endpoint reports to the server; each call swallows any failure, so neither
 * call ever throws to its caller.
 */
#include "core/api.h"

// The REST client: governance reports.

QCoro::Task<> ApiClient::reportUsb(Json payload)
{
    try {
        co_await api::post(m_transport, QStringLiteral("/api/governance/usb-event"), std::move(payload));
    } catch (...) {
    }
}

QCoro::Task<> ApiClient::reportEndpoint(Json payload)
{
    try {
        co_await api::post(m_transport, QStringLiteral("/api/governance/endpoint-report"), std::move(payload));
    } catch (...) {
    }
}
