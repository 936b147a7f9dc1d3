// The capability records byte for byte, and the fixed status queries.
#include <gtest/gtest.h>

#include <cstring>

#include "state/shared_state.h"
#include "driver_env.h"
#include "ktscan/ktscan.h"

namespace kt {
namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first: 5104 is 0x13F0 and is stored as F0 13.
void PutLe16(Bytes& b, size_t at, uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}

// Bytes 34 to 43 are not set below, so the record must hold zeros there.
Bytes ExpectedAbility() {
    Bytes b(44, 0);
    std::memcpy(b.data(), "KT-30872", 8);
    // The two texts fill bytes 0 to 7 and 8 to 11 completely, with no terminating zero between or
    // after them.
    std::memcpy(b.data() + 8, "2.05", 4);
    PutLe16(b, 12, 600);
    PutLe16(b, 14, 600);
    PutLe16(b, 16, 1200);
    b[18] = 0x89;
    b[19] = 1;
    b[20] = 0xA0;
    b[21] = 0x80;
    PutLe16(b, 22, 5104);
    PutLe16(b, 24, 7016);
    PutLe16(b, 26, 5104);
    PutLe16(b, 28, 7016);
    b[30] = 0x80;
    b[31] = 2;
    b[32] = 0;
    b[33] = 1;
    return b;
}

// Only bytes 76 to 79 depend on the argument; the rest of the record is fixed.
Bytes ExpectedAbilityEx(uint32_t feature) {
    Bytes b(148, 0);
    // Copies no terminator; the zero fill ends each text and pads its field.
    auto text = [&](size_t at, const char* s) { std::memcpy(b.data() + at, s, std::strlen(s)); };
    text(0, "BRIXA");
    text(12, "KT-30872P");
    text(32, "2.05");
    text(40, "USB");
    text(52, "UNKNOWN");
    text(60, "KSV600");
    const uint8_t caps[4] = {0x00, 0x00, 0x81, 0x80};
    std::memcpy(b.data() + 72, caps, 4);
    for (int i = 0; i < 4; ++i) b[76 + i] = static_cast<uint8_t>(feature >> (8 * i));
    // Eleven words fill bytes 84 to 105. Bytes 106 and 107 stay zero before the tail, which covers
    // 108 to 116.
    const uint16_t words[] = {5104, 7016, 5104, 7016, 600, 600, 1200, 600, 1200, 160, 128};
    for (size_t i = 0; i < std::size(words); ++i) PutLe16(b, 84 + 2 * i, words[i]);
    const uint8_t tail[] = {0xC0, 0x90, 1, 1, 8, 1, 1, 8, 8};
    std::memcpy(b.data() + 108, tail, sizeof tail);
    return b;
}

class AbilityRecords : public ::testing::Test {
  protected:
    void SetUp() override { test::ResetDriverState(); }
};

TEST_F(AbilityRecords, AbilityBytes) {
    // The 0xEE fill makes a byte the call fails to write differ from the expected record.
    Bytes got(44, 0xEE);
    EXPECT_EQ(GetScannerAbility(reinterpret_cast<ScannerAbility*>(got.data())), 1);
    EXPECT_EQ(got, ExpectedAbility());
    for (int i = 0; i < 12; ++i) EXPECT_NE(got[i], 0) << i;
    // A different fill from the first buffer, so a byte left unwritten by both calls cannot
    // compare equal.
    Bytes twin(44, 0x11);
    EXPECT_EQ(_GetScannerAbility(reinterpret_cast<ScannerAbility*>(twin.data())), 1);
    EXPECT_EQ(twin, got);
}

TEST_F(AbilityRecords, ExtendedBytesBeforeAndAfterPowerUp) {
    for (uint32_t feature : {0u, 0x7A412BF7u}) {
        Shared().FeatureWord = feature;
        // Cleared in each round, so the check below proves that this call set it and not the
        // previous one.
        Shared().scan.info.CapabilityCopyValid = 0;
        Bytes got(148, 0xEE);
        EXPECT_EQ(GetScannerAbilityEx(reinterpret_cast<ScannerAbilityEx*>(got.data())), 1);
        EXPECT_EQ(got, ExpectedAbilityEx(feature)) << std::hex << feature;
        EXPECT_EQ(Shared().scan.info.CapabilityCopyValid, 1);
        EXPECT_EQ(std::memcmp(&Shared().scan.info.CapabilityCopy, got.data(), 148), 0);
    }
    // Checks the expectation itself, against bytes written out by hand, since the helper's byte
    // order would otherwise go unproven.
    Bytes b = ExpectedAbilityEx(0x7A412BF7u);
    EXPECT_EQ(Bytes(b.begin() + 76, b.begin() + 80), (Bytes{0xF7, 0x2B, 0x41, 0x7A}));
}

TEST_F(AbilityRecords, ExtendedRecordIntoTheSharedCopyItself) {
    // Output and shared copy are the same memory here. Overwriting it first shows that the call
    // rebuilds the record and does not rely on the old contents.
    ScannerAbilityEx* copy = &Shared().scan.info.CapabilityCopy;
    std::memset(copy, 0xEE, sizeof *copy);
    EXPECT_EQ(_GetScannerAbilityEx(copy), 1);
    EXPECT_EQ(std::memcmp(copy, ExpectedAbilityEx(0).data(), 148), 0);
}

TEST_F(AbilityRecords, FixedQueries) {
    // Before each query the variable holds a value other than the expected answer, so a call that
    // writes nothing fails.
    uint8_t v = 0xEE;
    EXPECT_EQ(GetADFMode(&v), 1);
    EXPECT_EQ(v, 0);
    v = 0xEE;
    EXPECT_EQ(GetTPUMode(&v), 1);
    EXPECT_EQ(v, 0);
    v = 0;
    EXPECT_EQ(GetEOPStatusEx(&v), 1);
    EXPECT_EQ(v, 1);
    v = 0;
    EXPECT_EQ(_GetEOPStatusEx(&v), 1);
    EXPECT_EQ(v, 1);
    // All the calls run while the list is built, before the first result is compared.
    for (int32_t r :
         {GetADFStatus(5), _GetADFStatus(5), DoPaperFeed(), _DoPaperFeed(), GetEOPStatus(),
          _GetEOPStatus(), SetSpeedMode(1), _SetSpeedMode(1), SlowDownScanSpeed(),
          _SlowDownScanSpeed(), SpeedUpScanSpeed(), _SpeedUpScanSpeed(), SetPrintPortMode(1),
          _SetPrintPortMode(1), SetTPUMode(1), _SetTPUMode(1)})
        EXPECT_EQ(r, 1);
    // Checked last, so that an error left by any of the calls above would show.
    EXPECT_EQ(Process().LastError.load(), 0u);
}

}  // namespace
}  // namespace kt
