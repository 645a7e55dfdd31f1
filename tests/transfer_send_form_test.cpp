// The form a send travels in, from what was measured: a table of cases.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "transfer/send_form.h"

namespace vni {
namespace {

// One row of the table, filled by position, so a field added or moved here shifts the values in
// the rows below. The label comes first, then the three arguments of ChooseSendForm, then what it
// must return.
struct FormCase {
  const char* what;
  Measured measured;
  // Two neighbouring bools that would swap without a compile error. The first permits packing at
  // all, the second permits raw bytes: the same measurements {17L, 20, 30, 60, 0, 40, 0} give 60
  // in base64 without it and 40 raw with it.
  bool may_pack, eight_bit;
  // The second is the choice with raw ruled out, and it may differ in format as well as length.
  // With packed_wire 2000, xz_wire 2100, packed_raw 1500 and xz_raw 1400, the first is raw xz at
  // 1400 and the second gzip at 2000.
  SendForm form, base64;
  // Expected true when a line is too long and packing is off. With packing on, the same
  // measurements must give a packed form and false here, even though 60 is longer than the plain
  // 30.
  bool too_long;
};

// gtest accepts letters, digits and underscores in these names and needs them unique, so two
// labels that differ just in punctuation would clash. "raw, xz's bytes shorter" becomes
// "raw__xz_s_bytes_shorter".
std::string CaseName(const ::testing::TestParamInfo<FormCase>& case_info) {
  std::string name = case_info.param.what;
  // The cast matters because isalnum is undefined for a negative char other than EOF.
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

class Forms : public ::testing::TestWithParam<FormCase> {};

// Uses EXPECT, so one mismatch doesn't hide the others; the label and the form's name in each
// message tell which half of which row failed.
void ExpectForm(const SendForm& got, const SendForm& want, const char* what, const char* which) {
  EXPECT_EQ(got.packed, want.packed) << what << ": " << which;
  EXPECT_EQ(got.raw, want.raw) << what << ": " << which;
  EXPECT_EQ(got.wire, want.wire) << what << ": " << which;
  // A plain form has no meaningful format. The kGz in the plain rows is a filler that is not
  // compared.
  if (want.packed) {
    EXPECT_EQ(got.format, want.format) << what << ": " << which;
  }
}

// Shortest has limits that the rows pin down: an xz length of 0 must not win, a tie of 2000 to
// 2000 goes to gzip, and a size of 63 stays plain at 200 although packed_wire is 100.
TEST_P(Forms, ChooseTheShortestFormTheSettingsAllow) {
  const FormCase& c = GetParam();
  const SendForms forms = ChooseSendForm(c.measured, c.may_pack, c.eight_bit);
  ExpectForm(forms.form, c.form, c.what, "form");
  ExpectForm(forms.base64, c.base64, c.what, "base64");
  EXPECT_EQ(forms.too_long, c.too_long) << c.what;
}

constexpr PackFormat kGz = PackFormat::kGzip;
constexpr PackFormat kXz = PackFormat::kXz;

// too_long, size, plain_wire, packed_wire, xz_wire, packed_raw, xz_raw
INSTANTIATE_TEST_SUITE_P(
    Table, Forms,
    ::testing::Values(FormCase{"packing off",
                               {std::nullopt, 5000, 5100, 2000, 1800, 1500, 1350},
                               false,
                               true,
                               {false, kGz, false, 5100},
                               {false, kGz, false, 5100},
                               false},
                      FormCase{"gzip shorter",
                               {std::nullopt, 5000, 5100, 2000, 0, 1500, 0},
                               true,
                               false,
                               {true, kGz, false, 2000},
                               {true, kGz, false, 2000},
                               false},
                      FormCase{"xz shorter",
                               {std::nullopt, 5000, 5100, 2000, 1800, 1500, 1350},
                               true,
                               false,
                               {true, kXz, false, 1800},
                               {true, kXz, false, 1800},
                               false},
                      FormCase{"xz no shorter",
                               {std::nullopt, 5000, 5100, 2000, 2000, 1500, 1500},
                               true,
                               false,
                               {true, kGz, false, 2000},
                               {true, kGz, false, 2000},
                               false},
                      FormCase{"packed longer",
                               {std::nullopt, 100, 104, 150, 170, 110, 120},
                               true,
                               true,
                               {false, kGz, false, 104},
                               {false, kGz, false, 104},
                               false},
                      FormCase{"below the packing size",
                               {std::nullopt, 63, 200, 100, 0, 70, 0},
                               true,
                               true,
                               {false, kGz, false, 200},
                               {false, kGz, false, 200},
                               false},
                      FormCase{"raw, xz's bytes shorter",
                               {std::nullopt, 5000, 5100, 2000, 2100, 1500, 1400},
                               true,
                               true,
                               {true, kXz, true, 1400},
                               {true, kGz, false, 2000},
                               false},
                      FormCase{"raw, but not shorter than plain",
                               {std::nullopt, 100, 102, 140, 0, 103, 0},
                               true,
                               true,
                               {false, kGz, false, 102},
                               {false, kGz, false, 102},
                               false},
                      FormCase{"raw where base64 would not gain",
                               {std::nullopt, 100, 120, 140, 0, 100, 0},
                               true,
                               true,
                               {true, kGz, true, 100},
                               {false, kGz, false, 120},
                               false},
                      FormCase{"a long line packs",
                               {17L, 20, 30, 60, 0, 40, 0},
                               true,
                               false,
                               {true, kGz, false, 60},
                               {true, kGz, false, 60},
                               false},
                      FormCase{"a long line raw",
                               {17L, 20, 30, 60, 0, 40, 0},
                               true,
                               true,
                               {true, kGz, true, 40},
                               {true, kGz, false, 60},
                               false},
                      FormCase{"a long line without packing",
                               {17L, 20, 30, 60, 0, 40, 0},
                               false,
                               true,
                               {false, kGz, false, 30},
                               {false, kGz, false, 30},
                               true}),
    CaseName);

}  // namespace
}  // namespace vni
