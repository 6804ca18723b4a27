// The characters a file-type name may hold: alphabetic ones and numeric ones (decimal digits, letter-like
// numerals and other numerals) of any script.
//
//   bool ok = is_type_name_char(U'é');   // true; U'-' and U' ' are false
#pragma once

namespace ignore {

bool is_type_name_char(char32_t c);

}  // namespace ignore
