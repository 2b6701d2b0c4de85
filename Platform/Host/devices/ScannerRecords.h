#pragma once

#include <cstdint>

#include "Host/base/String.h"

// The records the compensation controller fills about a scanner.
namespace DeviceDesk {

// Identity: name, serial number, type (model), firmware version, and the
// address the scanner was reached at.
struct ScannerInfo {
    ScannerInfo(RV_1_1::String name, RV_1_1::String serialNumber, RV_1_1::String type,
                RV_1_1::String firmwareVersion, RV_1_1::String address)
        : name(std::move(name)), serialNumber(std::move(serialNumber)), type(std::move(type)),
          firmwareVersion(std::move(firmwareVersion)), address(std::move(address))
    {
    }
    RV_1_1::String name;
    RV_1_1::String serialNumber;
    RV_1_1::String type;
    RV_1_1::String firmwareVersion;
    RV_1_1::String address;
};

// Compensation state: the on-site level and the time of the last on-site
// compensation (seconds since 1970, UTC; -1 when there was none).
struct OnSiteCompInfo {
    OnSiteCompInfo(int level, double dateLastCompensation) : level(level), dateLastCompensation(dateLastCompensation) {}
    int level;
    double dateLastCompensation;
};

struct BatteryState {
    bool known = false;
    int chargePercent = 0;
    bool charging = false;
};

struct SdCardState {
    bool known = false;
    bool inserted = false;
    bool accessible = false;
    int64_t freeSpace = 0; // bytes
};

struct TemperatureState {
    explicit TemperatureState(int status = 0) : status(status) {}
    int status;             // 0 within the working range; other values as the scanner reports them
    double celsius = 0.0;
};

struct ScannerState {
    ScannerState(BatteryState battery, SdCardState sdCard, TemperatureState temperature)
        : battery(battery), sdCard(sdCard), temperature(temperature)
    {
    }
    BatteryState battery;
    SdCardState sdCard;
    TemperatureState temperature;
};

} // namespace DeviceDesk
