// Internal result codes: 0 for success, otherwise one of the public error codes, as plain
// 32-bit values so they pass up unchanged through every layer.
#pragma once

#include <cstdint>

#include "ktscan/ktscan.h"

namespace kt {

using Result = uint32_t;
constexpr Result Ok = 0;

constexpr Result ErrNoDevice = ::ErrNoDevice;
constexpr Result ErrChannelMemoryVerify = ::ErrChannelMemoryVerify;
constexpr Result ErrNoWhiteSignal = ::ErrNoWhiteSignal;
constexpr Result ErrLevelTest = ::ErrLevelTest;
constexpr Result ErrBusy = ::ErrBusy;
constexpr Result ErrBadParameter = ::ErrBadParameter;
constexpr Result ErrNoMemory = ::ErrNoMemory;
constexpr Result ErrIo = ::ErrIo;
constexpr Result ErrDataTimeout = ::ErrDataTimeout;
constexpr Result ErrRegisterVerify = ::ErrRegisterVerify;
constexpr Result ErrMemoryVerify = ::ErrMemoryVerify;
constexpr Result ErrMotorTimeout = ::ErrMotorTimeout;
constexpr Result ErrStripNotFound = ::ErrStripNotFound;
constexpr Result ErrExposureCalibration = ::ErrExposureCalibration;
constexpr Result ErrMotorStopTimeout = ::ErrMotorStopTimeout;
constexpr Result ErrThread = ::ErrThread;
constexpr Result ErrFile = ::ErrFile;

}  // namespace kt
