// The product's names and version texts, as shown to people and to the service manager.
#pragma once

namespace product {
extern const char* const kTitle;               // "Larch"
extern const char* const kServiceName;         // "larchd"
extern const char* const kServiceDisplayName;  // "Larch (v1.xxx)"
extern const char* const kServiceDescription;  // "Larch  (v. 6.0.0r1)"
extern const char* const kVersionLine;         // printed by "-v"
}  // namespace product
