// Every chip register and command the driver uses, by name. Multi-byte values occupy
// consecutive registers, high byte at the lower address.
#pragma once

#include <cstdint>

namespace kt::reg {

constexpr uint8_t DataPort = 0x00;           // image data, fetched with ReadRegBlock
constexpr uint8_t FillLevel = 0x01;          // buffered image data in image blocks
constexpr uint8_t Status = 0x02;             // bit 0 home sensor, bits 2..4 push buttons
constexpr uint8_t MemorySelect = 0x03;       // bank/channel << 2 | memory kind
constexpr uint8_t MemoryAddressHigh = 0x04;  // bit 6 read direction, address bits 13..8
constexpr uint8_t MemoryAddressLow = 0x05;   // address bits 7..0
constexpr uint8_t MemoryData = 0x06;         // on-chip memory data port
constexpr uint8_t Command = 0x07;            // CommandRegister; non-zero while running
constexpr uint8_t MoveDivider = 0x08;        // divider of the move period
constexpr uint8_t ScanMode = 0x09;           // resolution code, sample width; bits 7..6 idle
constexpr uint8_t TimingA = 0x0A;            // 0x0A..0x0E: motor timing model inputs
constexpr uint8_t TimingB = 0x0B;
constexpr uint8_t TimingC = 0x0C;
constexpr uint8_t TimingD = 0x0D;
constexpr uint8_t TimingE = 0x0E;
constexpr uint8_t AbortHelper = 0x18;  // set to 0x18 around the abort command
constexpr uint8_t TimingF = 0x19;
constexpr uint8_t SensorStartHigh = 0x1E;  // 0x1E:0x1F first sensor pixel
constexpr uint8_t SensorStartLow = 0x1F;
constexpr uint8_t LinePeriodHigh = 0x20;  // 0x20:0x21 LinePeriod
constexpr uint8_t LinePeriodLow = 0x21;
constexpr uint8_t WindowStartHigh = 0x22;  // 0x22..0x25 pixel window start and end
constexpr uint8_t WindowStartLow = 0x23;
constexpr uint8_t WindowEndHigh = 0x24;
constexpr uint8_t WindowEndLow = 0x25;
constexpr uint8_t ChannelMode = 0x26;         // 0x15 colour, 0x14 otherwise
constexpr uint8_t Reserved28 = 0x28;          // left alone by every table write
constexpr uint8_t LightSelect = 0x29;         // 0 none, 2 colour, 3 single channel
constexpr uint8_t LightWindowBase = 0x2C;     // 0x2C..0x37: on/off time of channels 0..2
constexpr uint8_t FrontEndOffsetBase = 0x38;  // 0x38..0x3A offsets per channel
constexpr uint8_t FrontEndGainBase = 0x3B;    // 0x3B..0x3D front-end values per channel
constexpr uint8_t TestBase = 0x3E;            // 0x3E..0x41 used by the scanner test
constexpr uint8_t PixelProcessing = 0x42;     // 0x20 for scans; bit 6 large image block
constexpr uint8_t CaptureControl = 0x45;      // bit 4 CaptureMotor, cleared for still captures
constexpr uint8_t StepPeriodHigh = 0x46;      // 0x46:0x47 motor step period of a scan
constexpr uint8_t StepPeriodLow = 0x47;
constexpr uint8_t MovePeriodHigh = 0x48;  // 0x48:0x49 move period
constexpr uint8_t MovePeriodLow = 0x49;
constexpr uint8_t MoveDistanceHigh = 0x4A;  // 0x4A:0x4B distance of a command 0x05 move
constexpr uint8_t MoveDistanceLow = 0x4B;
constexpr uint8_t WhiteCaptureHigh = 0x4C;  // 0x4C:0x4D around the white shading capture
constexpr uint8_t WhiteCaptureLow = 0x4D;
constexpr uint8_t BufferLimit = 0x4E;
constexpr uint8_t ScanEnable = 0x4F;    // 1 for scans
constexpr uint8_t MotorSetting = 0x50;  // 0x3F, or 0x20 with the alternative motor
constexpr uint8_t MotorControl = 0x51;  // MotorMove / 0x00 around carriage moves
constexpr uint8_t PhaseHigh = 0x52;     // 0x52:0x53 motor timing phase
constexpr uint8_t PhaseLow = 0x53;
constexpr uint8_t MotorLevel = 0x57;  // motor drive level
constexpr uint8_t ScanFlags = 0x58;   // bit 2 scan programmed, bit 5 white capture
constexpr uint8_t PowerBits0 = 0x59;  // 0x59..0x5B power-up bit sequences
constexpr uint8_t PowerBits1 = 0x5A;
constexpr uint8_t PowerBits2 = 0x5B;
constexpr uint8_t HighFirst = 0x5F;     // 0x5F..0x7F cleared at the first initialisation
constexpr uint8_t ShadowLast = 0x60;    // highest register kept in RegisterShadow
constexpr uint8_t ChipRevision = 0x69;  // bits 2..0 ChipRevisionFlag
constexpr uint8_t SetupDone = 0x70;     // 0x73 after the register set-up
constexpr uint8_t Echo = 0x73;          // echoes what was written (scanner test)
constexpr uint8_t ChipMarker = 0x76;    // bit 3 set once the chip is initialised
constexpr uint8_t HighLast = 0x7F;

}  // namespace kt::reg

namespace kt::cmd {

constexpr uint8_t Stop = 0x00;
constexpr uint8_t MoveAway = 0x01;      // away from home
constexpr uint8_t MoveHome = 0x02;      // towards home
constexpr uint8_t Capture = 0x03;       // scan or calibration capture
constexpr uint8_t MoveDistance = 0x05;  // away from home by 0x4A:0x4B
constexpr uint8_t TestOperation = 0x10;
constexpr uint8_t Abort = 0x20;

}  // namespace kt::cmd

namespace kt::bits {

constexpr uint8_t HomeSensor = 0x01;       // register 0x02
constexpr uint8_t MoveOrScan = 0x07;       // register 0x07: a move or scan runs (bits 0..2)
constexpr uint8_t TestOrAbort = 0x30;      // register 0x07: a test or abort operation runs
constexpr uint8_t IdleBits = 0xC0;         // register 0x09
constexpr uint8_t ChipMarker = 0x08;       // register 0x76
constexpr uint8_t MemoryRead = 0x40;       // register 0x04
constexpr uint8_t LargeImageBlock = 0x40;  // register 0x42
constexpr uint8_t CaptureMotor = 0x10;     // register 0x45: the motor runs during a capture
constexpr uint8_t MotorMove = 0xFC;        // register 0x51 around a carriage move (a value)
constexpr uint8_t CarriageHeld = 0x10;  // register 0x03: held by the buffer limit or at the far end

}  // namespace kt::bits
