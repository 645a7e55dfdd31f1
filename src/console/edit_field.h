// The one-line field in which the operator types a file name.
#pragma once

#include <functional>
#include <string>

#include "console/console.h"

namespace vni {

// Starts at the output position; FieldText is emptied and Cancelled cleared on entry.
// Enter accepts (an empty field cancels), Esc cancels and blanks the field, Backspace and
// Left arrow remove the last character. A text key that would push the cursor cell past
// column 80 is ignored; a cursor cell in column 80 is drawn without the line end that
// would scroll the screen under a field on row 24.
void EditField(Console& console, std::string& FieldText, bool& Cancelled);
// The same, handing every other extended key (PgUp, PgDn, ...) to `other_key` with its code;
// the field goes on where it was.
void EditField(Console& console, std::string& FieldText, bool& Cancelled,
               const std::function<void(int code)>& other_key);

}  // namespace vni
