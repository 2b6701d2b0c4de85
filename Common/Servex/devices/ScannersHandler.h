#pragma once

#include <memory>
#include <string>

#include "Host/base/String.h"
#include "Servex/frame/JsonRequestCallback.h"
#include "Zeduvo/Errors.h"

// GET /kv/v1/scanners/{ip}: a scanner's identity, read from its web API.
namespace ScannersHandler {

struct ScannerInfo {
    RV_1_1::String ipAddress;
    RV_1_1::String name;
    RV_1_1::String type;
    RV_1_1::String serialNumber;
    RV_1_1::String firmwareVersion;
    bool hasHtmlUi = false;
};

// Time-outs of the query (milliseconds): resolve, connect, send, receive.
constexpr int RESOLVE_TIMEOUT_MS = 3000;
constexpr int CONNECT_TIMEOUT_MS = 3000;
constexpr int SEND_TIMEOUT_MS = 30000;
constexpr int RECEIVE_TIMEOUT_MS = 30000;

void get(Yx::JsonRequestCallback& request);
// For other callers: the same query as queryRvWebAPI.
std::unique_ptr<Yx::IError> getScannerInfo(const RV_1_1::String& ip, ScannerInfo& info);
// Asks the scanner at the IPv4 address for "/rvwebapi/scanner-infos" on port 80.
std::unique_ptr<Yx::IError> queryRvWebAPI(const RV_1_1::String& ip, ScannerInfo& info);

} // namespace ScannersHandler

bool isIPv4Address(const std::string& text);
