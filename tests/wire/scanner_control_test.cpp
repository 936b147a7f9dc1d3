// Scanner control on the wire (scripted device): power-up sequence and its verify failures,
// carriage homing, a stop and a read of image data that wait only as long as the chip needs,
// lamps per selector, push buttons with the hold-off, and the scan opening and closing rules
// of SetScanParameter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "control/capture.h"
#include "control/carriage.h"
#include "control/lamps.h"
#include "control/motor_level.h"
#include "control/power_up.h"
#include "control/register_table.h"
#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "link/registers.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "scripted_device.h"
#include "setup/motor_timing.h"
#include "state/shared_state.h"

namespace kt {
namespace {

using Bytes = std::vector<uint8_t>;
using Raw = std::vector<Bytes>;
// Raw form of a one-byte register write: 0x00 for a write, the address, the byte count 0x0001,
// then the data. A read starts with 0x01 instead and ends after the count, as in the abort
// sequence below.
Bytes W(uint8_t addr, uint8_t v) { return {0x00, addr, 0x00, 0x01, v}; }

// Every test starts from reset driver state with a freshly opened scripted device. Answers queued
// with Script are consumed in order, one per read, so a test fixes the order in which the driver
// reads as well as what it sees. A read with nothing queued answers with the register's last byte.
class ScannerControl : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ResetDriverState();
        // Waits are measured in virtual time, so the hold-off and timeout tests can assert
        // durations exactly without really sleeping.
        platform::UseVirtualClock(true);
        ASSERT_TRUE(OpenScannerDevice(dev.Path().c_str()));
    }
    void Script(std::initializer_list<uint8_t> answers) {
        for (uint8_t a : answers) dev.ScriptRead({a});
    }
    // Answers for the read-back of the register table, one register changed.
    void ScriptVerify(const RegisterTable& t, uint8_t bad_reg = 0, uint8_t bad_value = 0) {
        // 0x08 to 0x5E is 87 addresses; the four skipped ones leave 83 answers, the number of
        // registers the table write reads back. The loop starts at 0x08, so the default bad_reg of
        // 0 matches nothing and gives a read-back that verifies.
        for (unsigned r = 0x08; r <= 0x5E; ++r) {
            if (r == 0x28 || (r >= 0x59 && r <= 0x5B)) continue;
            dev.ScriptRead({r == bad_reg ? bad_value : t[r]});
        }
    }
    test::ScriptedDevice dev;
};

// ---- power-up ----
TEST_F(ScannerControl, WriteVerifyRegistersWritesTheVariantTable) {
    // Nothing is scripted here, so each read-back returns the byte just written and the
    // verification passes.
    ASSERT_EQ(WriteVerifyRegisters(), Ok);  // variant B in a process that never initialised
    auto msgs = dev.Messages();
    // 83 writes followed by 83 reads, which puts the first read at index 83.
    ASSERT_EQ(msgs.size(), 2u * 83);
    EXPECT_EQ(msgs[0].raw, W(0x08, 0x0A));
    EXPECT_EQ(dev.WritesTo(0x0B), Bytes{0x0A});
    EXPECT_EQ(dev.WritesTo(0x21), Bytes{0xB4});
    for (uint8_t skipped : {0x28, 0x59, 0x5A, 0x5B, 0x5F, 0x07})
        EXPECT_TRUE(dev.WritesTo(skipped).empty());
    EXPECT_FALSE(msgs[83].write);  // all writes first, then the read-back
    EXPECT_EQ(msgs[83].address, 0x08);
}

TEST_F(ScannerControl, VerifyFailureInRegister21) {
    Process().control.ModelVariant = 1;
    ScriptVerify(kRegisterTableA, 0x21, 0xAC);
    EXPECT_EQ(WriteVerifyRegisters(), ErrRegisterVerify);
    // The read-back stopped at 0x21: 0x08..0x21 are 26 registers.
    size_t reads = 0;
    for (auto& m : dev.Messages()) reads += m.write ? 0 : 1;
    EXPECT_EQ(reads, 26u);
    // Through the whole sequence: nothing after the table is sent.
    dev.ClearMessages();
    ScriptVerify(kRegisterTableA, 0x21, 0xAC);
    // A value the sequence cannot produce by itself, so that the 0 expected below proves a store.
    // The failure comes back as the return value and is not put in LastError.
    Process().LastError.store(99);
    EXPECT_EQ(PowerUpSequence(), ErrRegisterVerify);
    EXPECT_EQ(Process().LastError.load(), 0u);  // cleared at the start
    EXPECT_TRUE(dev.WritesTo(0x70).empty());
    EXPECT_EQ(dev.WritesTo(0x2C), Bytes{0x03});  // the table only: no idle lamps
}

TEST_F(ScannerControl, PowerUpSequenceOnAColdChip) {
    Process().control.ModelVariant = 1;
    // Builds the register set; without it FindRegisterSetEntry below would have no entry for 0x08
    // to look up.
    ResetScanState();
    ScriptVerify(kRegisterTableA);
    // ReturnHome (home), WaitMotorIdle, FindHome: command, status home, idle, left the sensor;
    // ReturnHome (away), WaitMotorIdle.
    Script({0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    // The gamma read-back answers with the register's last byte, not the ramp.
    EXPECT_EQ(PowerUpSequence(), ErrMemoryVerify);
    EXPECT_EQ(dev.WritesTo(0x70), Bytes{0x73});
    // 0x2C and 0x37 are the first and last of the twelve lamp registers, so checking both shows
    // that the idle values covered the whole range.
    EXPECT_EQ(dev.WritesTo(0x2C), (Bytes{0x03, 0x3F}));  // table, then idle
    EXPECT_EQ(dev.WritesTo(0x37), (Bytes{0x01, 0x01}));
    EXPECT_EQ(FindRegisterSetEntry(0x08)->scan_value, 10);
    // The period is split over two registers, high byte in 0x48 and low byte in 0x49: 0x011D is
    // 285 and 0x01F4 is 500. The table's own value, 0x01F2, is 498.
    EXPECT_EQ(dev.WritesTo(0x48), (Bytes{0x01, 0x01, 0x01}));  // table, 285, 500
    EXPECT_EQ(dev.WritesTo(0x49), (Bytes{0xF2, 0x1D, 0xF4}));
    // After the table's 0x1F, each raised level (0x3F, then 0x33) is followed by a return to 0x1F,
    // so the sequence ends with the level lowered again.
    EXPECT_EQ(dev.WritesTo(0x57), (Bytes{0x1F, 0x3F, 0x1F, 0x33, 0x1F}));
    EXPECT_EQ(dev.WritesTo(0x07), (Bytes{0x01, 0x00, 0x00, 0x02}));  // step off, stop, home
    // The identity ramp went to banks 0, 1, 2 (select 0x02, 0x06, 0x0A), then bank 0 is read.
    EXPECT_EQ(dev.WritesTo(0x03), (Bytes{0x02, 0x06, 0x0A, 0x02}));
    Bytes ramp;
    // The data of a write follows its four-byte header. Joining the payloads makes the check
    // independent of how the ramp is cut into messages.
    for (auto& m : dev.Messages())
        if (m.write && m.address == 0x06) ramp.insert(ramp.end(), m.raw.begin() + 4, m.raw.end());
    ASSERT_EQ(ramp.size(), 3u * 4096);
    // 4096 entries map onto 256 output values, so 16 neighbours share one: entries 0 to 15 give 0,
    // entry 16 gives 1 and entry 4095 gives 255. The values of the first bank are compared; the
    // size check above covers all three.
    for (size_t k = 0; k < 4096; ++k) ASSERT_EQ(ramp[k], k >> 4) << k;
}

TEST_F(ScannerControl, GammaAllocationFailure) {
    platform::FailAllocationAfter(1);
    EXPECT_EQ(LoadIdentityGammaVerified(), ErrNoMemory);
    // The buffer is obtained before the first register write, so running out of memory leaves the
    // chip untouched.
    EXPECT_TRUE(dev.Messages().empty());
}

TEST_F(ScannerControl, ChipMarkerAndAbort) {
    // Neither 0 nor 1, so both results below must have been stored by the call.
    uint8_t fresh = 9;
    Script({0x00});
    ASSERT_EQ(ChipNeedsInit(fresh), Ok);
    EXPECT_EQ(fresh, 1);
    Script({0x08});
    ASSERT_EQ(ChipNeedsInit(fresh), Ok);
    EXPECT_EQ(fresh, 0);
    dev.ClearMessages();
    // With bit 0x08 already set the marker is left alone. Otherwise the bit is added to what was
    // read, keeping the others: 0x41 becomes 0x49.
    Script({0x08});
    ASSERT_EQ(MarkChipInitialized(), Ok);
    EXPECT_TRUE(dev.WritesTo(0x76).empty());
    Script({0x41});
    ASSERT_EQ(MarkChipInitialized(), Ok);
    EXPECT_EQ(dev.WritesTo(0x76), Bytes{0x49});

    dev.ClearMessages();
    // 0x5A is the content of register 0x18 before the abort. The sequence stops the chip, saves
    // that value, writes 0x18 there, issues command 0x20, puts 0x5A back and ends with command 0,
    // so the register survives the abort.
    Script({0x5A});
    ASSERT_EQ(AbortChipOperation(), Ok);
    auto raw = dev.RawMessages();
    EXPECT_EQ(raw, (Raw{W(0x07, 0x00), Bytes{0x01, 0x18, 0x00, 0x01}, W(0x18, 0x18), W(0x07, 0x20),
                        W(0x18, 0x5A), W(0x07, 0x00)}));

    dev.ClearMessages();
    ASSERT_EQ(ClearHighRegisters(), Ok);
    auto msgs = dev.Messages();
    // 0x5F to 0x7F is 33 registers. 0x76 is left out because it holds the marker bit set by
    // MarkChipInitialized; clearing it would make the chip look uninitialised again.
    ASSERT_EQ(msgs.size(), 32u);  // 0x5F..0x7F without 0x76
    EXPECT_EQ(msgs.front().raw, W(0x5F, 0x00));
    EXPECT_EQ(msgs.back().raw, W(0x7F, 0x00));
    EXPECT_TRUE(dev.WritesTo(0x76).empty());
}

// Register 0x20 is the same for both variants; 0x21 depends on ModelVariant, 0xB4 by default and
// 0xAD for variant 1.
TEST_F(ScannerControl, LoadRegs20And21PerVariant) {
    ASSERT_EQ(LoadRegs20And21(), Ok);
    EXPECT_EQ(dev.RawMessages(), (Raw{W(0x20, 0x14), W(0x21, 0xB4)}));
    dev.ClearMessages();
    Process().control.ModelVariant = 1;
    ASSERT_EQ(LoadRegs20And21(), Ok);
    EXPECT_EQ(dev.RawMessages(), (Raw{W(0x20, 0x14), W(0x21, 0xAD)}));
}

// ---- carriage ----
TEST_F(ScannerControl, FindHomeFromAfar) {
    // command, status away; polls away, away, home; idle; polls still home, then off.
    Script({0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00});
    ASSERT_EQ(FindHome(), Ok);
    // Command 0x02 moves towards home and 0x01 steps off the sensor. The zeros that follow stop
    // the motor.
    EXPECT_EQ(dev.WritesTo(0x07), (Bytes{0x02, 0x01, 0x00, 0x00}));
    EXPECT_EQ(dev.WritesTo(0x51), (Bytes{0xFC, 0x00, 0xFC, 0x00, 0xFC}));
    EXPECT_EQ(dev.WritesTo(0x57), (Bytes{0x33, 0x1F}));
}

TEST_F(ScannerControl, FindHomeFromHomeOnlyStepsOff) {
    // The second answer already shows home, so the 0x02 move is left out, along with one 0x00,
    // 0xFC pair on register 0x51.
    Script({0x00, 0x01, 0x00, 0x00});
    ASSERT_EQ(FindHome(), Ok);
    EXPECT_EQ(dev.WritesTo(0x07), (Bytes{0x01, 0x00, 0x00}));
    EXPECT_EQ(dev.WritesTo(0x51), (Bytes{0xFC, 0x00, 0xFC}));
}

TEST_F(ScannerControl, ReturnHomeAndWaits) {
    // The two ReturnHome scripts differ in the second answer alone: 0x01 there means the carriage
    // is home and no command is sent, 0x00 makes it send the home move.
    Script({0x01, 0x01});
    ASSERT_EQ(ReturnHome(), Ok);
    EXPECT_TRUE(dev.WritesTo(0x07).empty());
    Script({0x01, 0x00});
    ASSERT_EQ(ReturnHome(), Ok);
    EXPECT_EQ(dev.WritesTo(0x07), Bytes{0x02});
    // Two busy answers and then idle: the wait polls until it reads 0.
    Script({0x02, 0x02, 0x00});
    EXPECT_EQ(WaitMotorIdle(), Ok);
    Script({0x00});
    EXPECT_EQ(WaitMotorIdleAlt(), Ok);
    CloseScannerDevice();
    EXPECT_EQ(WaitMotorIdle(), ErrIo);
    EXPECT_EQ(FindHome(), ErrIo);
    EXPECT_EQ(ReturnHome(), ErrIo);
    EXPECT_EQ(StopOperation(), ErrIo);
}

TEST_F(ScannerControl, StopGivesAChipThatNeverReportsIdleTenMs) {
    // Enough answers to outlast the polling. If the queue ran dry, a read would return the 0x00
    // just written by the stop, which looks idle and would end the wait early.
    for (int i = 0; i < 100; ++i) dev.ScriptRead({0x20});  // an abort that does not end
    const uint64_t t0 = platform::NowMicros();
    // Running out of time is no error: the stop was written, so the result is Ok after about 10
    // ms. The 2 ms above that leave room for the polls themselves.
    EXPECT_EQ(StopOperation(), Ok);
    const uint64_t took = platform::NowMicros() - t0;
    EXPECT_GE(took, 10'000u);
    EXPECT_LT(took, 12'000u);
    EXPECT_EQ(dev.WritesTo(0x07), Bytes{0x00});
}

TEST_F(ScannerControl, StopWithAnUnreadableCommandRegisterWaitsTheWholeTenMs) {
    // A failed poll counts as not idle, not as an error, so the full wait still passes and the
    // stop succeeds.
    dev.ScriptClose();
    const uint64_t t0 = platform::NowMicros();
    EXPECT_EQ(StopOperation(), Ok);  // the stop itself was written
    EXPECT_GE(platform::NowMicros() - t0, 10'000u);
    EXPECT_EQ(dev.WritesTo(0x07), Bytes{0x00});
}

struct ImageReadCase {
    const char* name;
    uint8_t limit;            // register 0x4E
    // The lower bound is inclusive, the upper one exclusive.
    uint64_t min_us, max_us;  // the virtual time two reads of 2 blocks take
};

// Each read finds 2 readable blocks (fill level 3) of the 4 asked for. The wait before a read
// lets a chip below its limit fill further; at the limit it holds, so only the first read of a
// chip without a limit waits (the second finds the rest of the request readable).
TEST_F(ScannerControl, ImageReadWaitsForFurtherFillOnlyWhereTheChipCanFillFurther) {
    const ImageReadCase cases[] = {
        {"below the limit", 10, 10'000, 12'000},
        {"no limit", 0, 10'000, 12'000},
        {"at the limit", 3, 0, 2'000},
    };
    for (const ImageReadCase& c : cases) {
        ASSERT_EQ(WriteReg(0x4E, c.limit), Ok);
        // A block is 2048 bytes, so 8192 asks for 4 blocks and each scripted read delivers 2. The
        // different fill bytes show that the second part lands behind the first.
        Bytes first(4096, 0x11), second(4096, 0x22);
        dev.ScriptRead({0x03});
        dev.ScriptRead(first);
        // Two blocks are still wanted and fill level 3 again offers two, so this second read need
        // not wait. That is why the waiting cases take about 10 ms in total and not 20.
        dev.ScriptRead({0x03});
        dev.ScriptRead(second);
        Bytes got(8192);
        const uint64_t t0 = platform::NowMicros();
        ASSERT_EQ(ReadImageData(got.data(), 8192), Ok) << c.name;
        const uint64_t took = platform::NowMicros() - t0;
        EXPECT_GE(took, c.min_us) << c.name;
        EXPECT_LT(took, c.max_us) << c.name;
        EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin())) << c.name;
        EXPECT_TRUE(std::equal(second.begin(), second.end(), got.begin() + 4096)) << c.name;
    }
    // The whole request readable at once: read without waiting.
    Bytes all(4096, 0x33);
    // Fill level 3 means 2 readable blocks, exactly the 4096 bytes asked for, so waiting could
    // gain nothing.
    dev.ScriptRead({0x03});
    dev.ScriptRead(all);
    Bytes got(4096);
    const uint64_t t0 = platform::NowMicros();
    ASSERT_EQ(ReadImageData(got.data(), 4096), Ok);
    EXPECT_LT(platform::NowMicros() - t0, 2'000u);
    EXPECT_EQ(got, all);
}

TEST_F(ScannerControl, MovePeriodAndLevelRegisters) {
    // MovePeriod(1, 10) gives 285, sent as 0x01 and 0x1D, high byte first. SetMotorLevel
    // translates its argument: 0x26 goes out as 0x3F and 0x20 as 0x33.
    ASSERT_EQ(SetMovePeriod(MovePeriod(1, 10)), Ok);
    ASSERT_EQ(SetMotorLevel(0x26), Ok);
    ASSERT_EQ(SetMotorLevel(0x20), Ok);
    EXPECT_EQ(dev.RawMessages(), (Raw{W(0x48, 0x01), W(0x49, 0x1D), W(0x57, 0x3F), W(0x57, 0x33)}));
}

TEST_F(ScannerControl, ChipRevisionFlag) {
    // 0x03 and 0x0B differ only in bit 0x08 and give the same flag, so that bit has no say in it.
    const std::pair<uint8_t, uint32_t> cases[] = {{0x03, 0}, {0x0B, 0}, {0x04, 1}, {0x00, 1}};
    for (auto [v, flag] : cases) {
        Script({v});
        ASSERT_EQ(ReadChipRevision(), Ok);
        EXPECT_EQ(Shared().scan.setup.ChipRevisionFlag, flag) << int(v);
    }
    CloseScannerDevice();
    EXPECT_EQ(ReadChipRevision(), ErrIo);
    EXPECT_EQ(Shared().scan.setup.ChipRevisionFlag, 1u);
}

TEST_F(ScannerControl, LoadScanValuesWritesTheBankInOrder) {
    EXPECT_EQ(LoadScanValues(), Ok);  // unbuilt set: nothing
    EXPECT_TRUE(dev.Messages().empty());
    // Before this call the set is empty and loading it succeeds without sending anything;
    // afterwards it holds 43 registers, from 0x08 to 0x57.
    ResetScanState();
    // Each entry carries a value for scanning and one for calibration. Giving 0x57 two different
    // ones shows which bank each loader sends.
    FindRegisterSetEntry(0x57)->scan_value = 0x44;
    FindRegisterSetEntry(0x57)->calibration_value = 0x55;
    ASSERT_EQ(LoadScanValues(), Ok);
    auto msgs = dev.Messages();
    ASSERT_EQ(msgs.size(), 43u);
    EXPECT_EQ(msgs.front().raw, W(0x08, 0x0A));
    EXPECT_EQ(msgs.back().raw, W(0x57, 0x44));
    dev.ClearMessages();
    ASSERT_EQ(LoadCalibrationValues(), Ok);
    EXPECT_EQ(dev.Messages().back().raw, W(0x57, 0x55));
    CloseScannerDevice();
    EXPECT_EQ(LoadScanValues(), ErrIo);
    EXPECT_EQ(LoadCalibrationValues(), ErrIo);
}

// ---- lamps ----
TEST_F(ScannerControl, LampsPerSelector) {
    // Each selector owns four registers starting at 0x2C + 4 * (selector - 1), so 2 starts at 0x30
    // and 3 at 0x34. Register 0x26 is written before them.
    ASSERT_EQ(LampOnEx(2, 0), 1);
    EXPECT_EQ(dev.RawMessages(),
              (Raw{W(0x26, 0x15), W(0x30, 0x00), W(0x31, 0x17), W(0x32, 0x05), W(0x33, 0x00)}));
    for (uint8_t sel : {1, 3}) {
        dev.ClearMessages();
        ASSERT_EQ(LampOnEx(sel, 0xFFFF), 1);
        auto m = dev.Messages();
        ASSERT_EQ(m.size(), 5u);
        EXPECT_EQ(m[1].address, sel == 1 ? 0x2C : 0x34);
    }
    // Selectors outside 1 to 3 switch off all three groups, 0x2C to 0x37.
    for (uint8_t sel : {0, 7}) {
        dev.ClearMessages();
        ASSERT_EQ(LampOffEx(sel, 0), 1);
        Raw expected{W(0x26, 0x15)};
        for (uint8_t r = 0x2C; r <= 0x37; ++r) expected.push_back(W(r, 0x00));
        EXPECT_EQ(dev.RawMessages(), expected) << int(sel);
    }
    dev.ClearMessages();
    ASSERT_EQ(SetLampsIdle(), Ok);
    Raw idle;
    // The four idle values repeat for each group: 0x37 is 11 past 0x2C, and 11 % 4 picks the last
    // one.
    for (uint8_t r = 0x2C; r <= 0x37; ++r) idle.push_back(W(r, kWindowIdle[(r - 0x2C) % 4]));
    EXPECT_EQ(dev.RawMessages(), idle);
}

TEST_F(ScannerControl, LampFailuresAndDummies) {
    CloseScannerDevice();
    EXPECT_EQ(LampOnEx(9, 0), 0);
    EXPECT_EQ(Process().LastError.load(), ErrIo);
    EXPECT_EQ(_LampOffEx(1, 0), 0);
    Process().LastError.store(0);
    // These entry points report success even with the device closed and leave LastError alone,
    // because they do no transfer.
    EXPECT_EQ(LampOn(), 1);
    EXPECT_EQ(LampOff(), 1);
    EXPECT_EQ(_FlatbedTransLightSwitch(1), 1);
    EXPECT_EQ(Process().LastError.load(), 0u);
    EXPECT_EQ(SetLampsIdle(), ErrIo);
}

TEST_F(ScannerControl, LampDataRecords) {
    LampOnOffData a, b;
    for (int i = 0; i < 12; ++i) a.Data[i] = uint8_t(i + 1);
    ASSERT_EQ(WriteLampOnOffData(8, &a), 1);
    // The fill pattern tells a record that was copied out from one that was left alone.
    std::memset(&b, 0xEE, sizeof b);
    ASSERT_EQ(ReadLampOnOffData(4, &b), 1);
    EXPECT_EQ(b.Data[0], 0);  // kind 4 is a separate record
    ASSERT_EQ(_ReadLampOnOffData(8, &b), 1);
    EXPECT_EQ(std::memcmp(a.Data, b.Data, 12), 0);
    std::memset(&b, 0xEE, sizeof b);
    // A kind other than 4 or 8 is accepted but does nothing: the read leaves the buffer as it was,
    // and the write below stores nothing.
    ASSERT_EQ(ReadLampOnOffData(5, &b), 1);
    EXPECT_EQ(b.Data[11], 0xEE);
    ASSERT_EQ(WriteLampOnOffData(5, &a), 1);
    // The kind 8 record starts 12 bytes into the lamp data, so this is a.Data[0]. The bytes just
    // outside the two 12-byte records must stay 0.
    EXPECT_EQ(Shared().calibration_store.bytes[kLampDataOffset + 12], 1);
    EXPECT_EQ(Shared().calibration_store.bytes[kLampDataOffset + 24], 0);  // nothing past them
    EXPECT_EQ(Shared().calibration_store.bytes[kLampDataOffset - 1], 0);
    EXPECT_TRUE(dev.Messages().empty());
}

// ---- buttons ----
TEST_F(ScannerControl, ButtonHoldOffAndCodes) {
    dev.SetRegister(0x02, 0x04);
    ButtonReport r{};
    ASSERT_EQ(ReadPushButton(&r), 1);
    EXPECT_EQ(r.Pressed, 0x80);
    EXPECT_EQ(r.Code, 1);
    // One second after a reported press the held button is suppressed; two seconds after, it is
    // reported again. The suppressed read does not restart the hold-off, or the third read would
    // also come back empty.
    platform::SleepMs(1000);
    ASSERT_EQ(ReadPushButton(&r), 1);
    EXPECT_EQ(r.Pressed, 0);
    EXPECT_EQ(r.Code, 0);
    platform::SleepMs(1000);
    ASSERT_EQ(_ReadPushButton(&r), 1);
    EXPECT_EQ(r.Pressed, 0x80);
    EXPECT_EQ(r.Code, 1);

    struct Case {
        uint8_t status, command, pressed, code;
    };
    // The lowest set button bit wins: 0x0C gives code 1 although 0x08 is set too, and 0x18 gives
    // 2. 0x1D has all three button bits but also 0x01, and reports nothing. A non-zero command
    // register hides the button as well.
    const Case cases[] = {{0x0C, 0, 0x80, 1}, {0x18, 0, 0x80, 2}, {0x10, 0, 0x80, 4},
                          {0x1D, 0, 0, 0},    {0x04, 0x03, 0, 0}, {0x01, 0, 0, 0}};
    for (const Case& c : cases) {
        platform::SleepMs(3000);
        uint32_t before = Process().control.LastButtonTime;
        dev.SetRegister(0x02, c.status);
        dev.SetRegister(0x07, c.command);
        ASSERT_EQ(ReadPushButton(&r), 1);
        EXPECT_EQ(r.Pressed, c.pressed) << int(c.status);
        EXPECT_EQ(r.Code, c.code) << int(c.status);
        if (c.pressed == 0) {
            // A read that reports no press must not start a hold-off, or it would swallow the next
            // real one.
            EXPECT_EQ(Process().control.LastButtonTime, before);
        }
    }
    EXPECT_EQ(Shared().BusyCount.load(), 0);
}

TEST_F(ScannerControl, ButtonsRefusedWhileBusy) {
    ButtonReport r{0x11, 0x22};
    ButtonInfo info{};
    Shared().ScanOpenCount.store(1);  // a scan open in some process
    EXPECT_EQ(ReadPushButton(&r), 0);
    EXPECT_EQ(Process().LastError.load(), ErrBusy);
    EXPECT_EQ(InitialButton(&info), 0);
    Shared().ScanOpenCount.store(0);
    Shared().BusyCount.store(1);
    EXPECT_EQ(ReadPushButton(&r), 0);
    // The refused call must leave the count of the call in progress as it was; taking it to 0
    // would let others in too early.
    EXPECT_EQ(Shared().BusyCount.load(), 1);
    EXPECT_EQ(r.Pressed, 0x11);
    EXPECT_TRUE(dev.Messages().empty());
    Shared().BusyCount.store(0);
    CloseScannerDevice();
    EXPECT_EQ(ReadPushButton(&r), 0);
    EXPECT_EQ(Process().LastError.load(), ErrIo);
    EXPECT_EQ(r.Pressed, 0x11);  // no partial report
    EXPECT_EQ(Shared().BusyCount.load(), 0);
}

TEST_F(ScannerControl, ButtonAbortsALeftoverTestOperation) {
    Shared().InitializationCount.store(2);
    // Command 0x20 is the one the abort sequence issues. Left in the register it would keep any
    // button from being reported, so ReadPushButton aborts it first and also takes
    // InitializationCount to 0.
    dev.SetRegister(0x07, 0x20);
    dev.SetRegister(0x02, 0x08);
    ButtonReport r{};
    ASSERT_EQ(ReadPushButton(&r), 1);
    EXPECT_EQ(Shared().InitializationCount.load(), 0);
    EXPECT_EQ(dev.WritesTo(0x07), (Bytes{0x00, 0x20, 0x00}));
    EXPECT_EQ(r.Code, 2);  // the abort left the command register at 0
}

TEST_F(ScannerControl, InitialButtonVariantB) {
    ButtonInfo info{};
    ASSERT_EQ(InitialButton(&info), 1);
    EXPECT_EQ(dev.RawMessages()[0], W(0x0B, 0x0A));
    EXPECT_EQ(dev.WritesTo(0x0C), Bytes{0x4F});
    EXPECT_EQ(dev.WritesTo(0x0D), Bytes{0x2F});
    EXPECT_EQ(dev.WritesTo(0x70), Bytes{0x73});
    EXPECT_EQ(info.ButtonCount, 3u);
    EXPECT_EQ(info.Value4, 1);
    EXPECT_EQ(info.Value6, 4);
    // 0x0B reads back as written, then 0x0C returns 0x4E where 0x4F was sent.
    Script({0x0A, 0x4E});  // 0x0C reads back wrong
    // A stale count that the failing call must clear, unlike ReadPushButton, which leaves its
    // report untouched on failure.
    info.ButtonCount = 7;
    EXPECT_EQ(_InitialButton(&info), 0);
    EXPECT_EQ(Process().LastError.load(), ErrRegisterVerify);
    EXPECT_EQ(info.ButtonCount, 0u);
    EXPECT_EQ(Shared().BusyCount.load(), 0);
    EXPECT_EQ(CheckPushButton(5), 1);
    EXPECT_EQ(ResetPushButton(), 1);
}

// ---- scan parameters ----
class ScanParameters : public ScannerControl {
  protected:
    // The base SetUp must run first because it resets the state and opens the device. The
    // registers then describe a chip already marked initialised (0x76) with the carriage at home
    // (0x02), so SetScanParameter succeeds unscripted. rec starts with the defaults.
    void SetUp() override {
        ScannerControl::SetUp();
        Process().control.ModelVariant = 1;
        ResetScanState();
        dev.SetRegister(0x76, 0x08);
        dev.SetRegister(0x02, 0x01);
        ResetScanner(&rec);
    }
    void ExpectCounts(int32_t busy, int32_t open, bool owner) {
        EXPECT_EQ(Shared().BusyCount.load(), busy);
        EXPECT_EQ(Shared().ScanOpenCount.load(), open);
        EXPECT_EQ(Process().ScanOwner, owner);
    }
    ScanParameter rec;
};

TEST_F(ScanParameters, DefaultsAndReadBack) {
    ScanParameter out;
    std::memset(&out, 0xAA, sizeof out);
    ASSERT_EQ(_ResetScannerParameter(&out), 1);
    // The fields are little-endian: 0x0258 is 600 for both resolutions, 0x13F0 is 5104 pixels and
    // 0x1B68 is 7016 lines, the last two appearing twice. Byte 16 is mode 4 and byte 18 the depth
    // of 24.
    const uint8_t expected[32] = {0x58, 0x02, 0x58, 0x02, 0,    0, 0, 0,  0xF0, 0x13, 0x68,
                                  0x1B, 0xF0, 0x13, 0x68, 0x1B, 4, 0, 24, 1,    0,    0,
                                  1,    255,  0,    2,    0,    0, 0, 0,  0,    0};
    EXPECT_EQ(std::memcmp(&out, expected, 32), 0);
    std::memset(&out, 0, sizeof out);
    ASSERT_EQ(GetScanParameter(&out), 1);
    EXPECT_EQ(std::memcmp(&out, expected, 32), 0);
}

TEST_F(ScanParameters, SubstitutionsAndRecordKept) {
    rec.Mode = 5;
    rec.XResolution = rec.YResolution = 75;
    ASSERT_EQ(SetScanParameter(&rec), 1);
    ExpectCounts(0, 1, true);
    EXPECT_EQ(Shared().scan.setup.request.ColourConversion, 0);
    EXPECT_EQ(Shared().scan.setup.request.ResampleVertical, 1);
    ScanParameter out{};
    GetScanParameter(&out);
    EXPECT_EQ(out.Mode, 5);
    EXPECT_EQ(out.PixelsPerLine, 5104);  // the host's record, not the working copy
    // Another request is refused while the scan is open.
    ScanParameter other = rec;
    other.Mode = 4;
    EXPECT_EQ(SetScanParameter(&other), 0);
    EXPECT_EQ(Process().LastError.load(), ErrBusy);
    ExpectCounts(0, 1, true);
    GetScanParameter(&out);
    EXPECT_EQ(out.Mode, 5);

    struct Case {
        uint16_t x, y;
        uint8_t mode, depth, conversion, line_art, threshold;
    };
    // Gray at 150x150 is made from a colour scan (conversion 1), and line art at 75x150 likewise
    // (conversion 2). With 300 in either direction, as in 150x300, no conversion is chosen; mode 4
    // needs none.
    const Case cases[] = {{150, 150, 2, 8, 1, 0, 0},
                          {150, 300, 2, 8, 0, 0, 0},
                          {75, 150, 0, 1, 2, 1, 77},
                          {300, 300, 0, 1, 0, 1, 77},
                          {600, 75, 4, 24, 0, 0, 0}};
    for (const Case& c : cases) {
        // Closes the scan by hand, since an open one would make the next SetScanParameter fail
        // with ErrBusy.
        Shared().ScanOpenCount.store(0);
        Process().ScanOwner = false;
        Shared().scan.setup.request.ThresholdLevel = 5;
        rec.XResolution = c.x;
        rec.YResolution = c.y;
        rec.Mode = c.mode;
        rec.BitDepth = c.depth;
        rec.Threshold = 77;
        ASSERT_EQ(SetScanParameter(&rec), 1);
        const ScanRequest& q = Shared().scan.setup.request;
        EXPECT_EQ(q.ColourConversion, c.conversion) << c.x << "x" << c.y;
        EXPECT_EQ(q.LineArt, c.line_art);
        EXPECT_EQ(q.ThresholdLevel, c.line_art ? 77 : 5);  // written only for line art
        EXPECT_EQ(q.ResampleVertical, 0);
    }
}

TEST_F(ScanParameters, BlockSizeIsResetByProgramming) {
    ASSERT_EQ(_SetScanBlockSizes(1000000), 1);
    EXPECT_EQ(Shared().scan.setup.request.HostBlockSize, 1000000u);
    // Programming a scan sets the block size back to 0, so a host that wants its own size has to
    // set it after SetScanParameter.
    ASSERT_EQ(_SetScanParameter(&rec), 1);
    EXPECT_EQ(Shared().scan.setup.request.HostBlockSize, 0u);
    ASSERT_EQ(SetScanBlockSizes(77), 1);
    EXPECT_EQ(Shared().scan.setup.request.HostBlockSize, 77u);
}

TEST_F(ScanParameters, FailuresLeaveTheCountsAsTheyWere) {
    ScanParameter before;
    GetScanParameter(&before);
    // Rejected record: nothing stored.
    rec.Width = 0;
    EXPECT_EQ(SetScanParameter(&rec), 0);
    EXPECT_EQ(Process().LastError.load(), ErrBadParameter);
    ExpectCounts(0, 0, false);
    ScanParameter out;
    GetScanParameter(&out);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
    rec.Width = 5104;

    // Busy: two calls in progress, or a scan open elsewhere.
    Shared().BusyCount.store(2);
    EXPECT_EQ(SetScanParameter(&rec), 0);
    EXPECT_EQ(Process().LastError.load(), ErrBusy);
    ExpectCounts(2, 0, false);
    Shared().BusyCount.store(0);
    Shared().ScanOpenCount.store(1);
    EXPECT_EQ(SetScanParameter(&rec), 0);
    ExpectCounts(0, 1, false);
    Shared().ScanOpenCount.store(0);

    // Register verification inside the programming: the record is kept, the scan closed.
    rec.Mode = 2;
    rec.BitDepth = 8;
    // The value expected from 0x0C is 0x4C, as the next test scripts it. By this point the new
    // record is stored and the scan counted as open, so the failure has to undo the count but not
    // the record.
    Script({0x1A, 0x15, 0x00});  // register 0x09, then 0x0B fine, 0x0C wrong
    EXPECT_EQ(SetScanParameter(&rec), 0);
    EXPECT_EQ(Process().LastError.load(), ErrRegisterVerify);
    ExpectCounts(0, 0, false);
    GetScanParameter(&out);
    EXPECT_EQ(out.Mode, 2);

    // The idle bits cannot be cleared: the link is gone.
    CloseScannerDevice();
    EXPECT_EQ(SetScanParameter(&rec), 0);
    EXPECT_EQ(Process().LastError.load(), ErrIo);
    ExpectCounts(0, 0, false);
}

TEST_F(ScanParameters, CarriageAwayIsBroughtHome) {
    // Away from home, then idle, then home: EnsureHome stops and sends it home.
    Script({0x1A, 0x15, 0x4C, 0x2F, 0x08, 0x00, 0x00, 0x00, 0x01});
    ASSERT_EQ(SetScanParameter(&rec), 1) << Process().LastError.load();
    EXPECT_EQ(dev.WritesTo(0x07), (Bytes{0x00, 0x02}));
    // Still away after the move: ErrMotorTimeout closes the scan.
    Shared().ScanOpenCount.store(0);
    Process().ScanOwner = false;
    dev.ClearMessages();
    // Same start, but the command register now reads 0x02, so no second move is sent. The last
    // answer still shows the carriage away, which becomes ErrMotorTimeout.
    Script({0x1A, 0x15, 0x4C, 0x2F, 0x08, 0x00, 0x02, 0x00, 0x00});
    EXPECT_EQ(SetScanParameter(&rec), 0);
    EXPECT_EQ(Process().LastError.load(), ErrMotorTimeout);
    EXPECT_TRUE(dev.WritesTo(0x07).empty());  // a move home was already running
    ExpectCounts(0, 0, false);
}

}  // namespace
}  // namespace kt
