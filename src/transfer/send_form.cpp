#include "transfer/send_form.h"

namespace vni {

SendForms ChooseSendForm(const Measured& measured, bool may_pack, bool eight_bit) {
  SendForms forms;
  SendForm& form = forms.base64;
  // xz where the server has it and it is the shorter of the two packed forms.
  uint64_t packed_wire = measured.packed_wire;
  PackFormat format = PackFormat::kGzip;
  if (measured.xz_wire > 0 && measured.xz_wire < packed_wire) {
    packed_wire = measured.xz_wire;
    format = PackFormat::kXz;
  }
  const bool gains = measured.size >= kPackFrom && packed_wire < measured.plain_wire;
  form.packed = may_pack && (measured.too_long || gains);
  form.format = form.packed ? format : PackFormat::kGzip;  // no xz encoder for a plain send
  form.wire = form.packed ? packed_wire : measured.plain_wire;
  forms.form = form;
  if (may_pack && eight_bit) {
    // Raw, the stream takes its own bytes on the line, and the shorter format is chosen
    // by those.
    uint64_t raw_wire = measured.packed_raw;
    PackFormat raw_format = PackFormat::kGzip;
    if (measured.xz_raw > 0 && measured.xz_raw < raw_wire) {
      raw_wire = measured.xz_raw;
      raw_format = PackFormat::kXz;
    }
    if (measured.too_long || (measured.size >= kPackFrom && raw_wire < measured.plain_wire)) {
      forms.form = {true, raw_format, true, raw_wire};
    }
  }
  forms.too_long = measured.too_long.has_value() && !forms.form.packed;
  return forms;
}

}  // namespace vni
